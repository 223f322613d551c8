// The core's one shared record. Everything that changes at run time sits in RuntimeState behind
// the single mutex `state`; beside it, the few things reachable without it: identity, paths, the
// registry writer, the notifiers, the holder-start lock and three flags.
//
// Lock order: holder_start_lock, then state, then (briefly, inside it) the writer's mailbox, a
// notifier's own lock or an emulator. The state lock is never held across a co_await, a disk
// write bigger than a small file, or any other blocking call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "api/method_facts.hpp"
#include "api/types.hpp"
#include "settings/paths.hpp"
#include "runtime/events.hpp"
#include "runtime/persistence.hpp"
#include "runtime/sync.hpp"
#include "runtime/terminal.hpp"

namespace asio {
class thread_pool;
}

namespace zc::runtime {

// What the core keeps in memory for one terminal (live.hpp).
struct Live;
// A viewer attached to a terminal; its record belongs to the viewers.
struct Viewer;
// The links to other cores; the record belongs to the remote layer.
struct RemoteState;
// The order documents are saved in; the record belongs to the document methods.
struct DocSaves;

// What the notes watcher's inbox carries.
struct NoteMessage {
  enum class Kind : uint8_t {
    LocalParentNews,   // `id`: a local parent has news
    RemoteParentNews,  // `address`: a parent on another machine has news
    ProgramEnded,      // `id`: a terminal's program ended
  };
  Kind kind;
  uint32_t id = 0;
  std::string address;
};

// The answer to a Spawn request: the terminal's record once its program runs, else an internal
// error with the holder's text.
using SpawnReply = Result<Terminal>;

// Input for one terminal over a link whose holder reports it: the payload bytes of the Input frames
// queued here, and the holder's last word on how many of them it received and on what it holds.
struct InputCount {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t held = 0;
};

// One linked holder. Queuing a frame never blocks and never reports delivery; the link's
// pipe-writer thread is the only receiver of `frames`.
struct HolderLink {
  QueueSender<std::string> frames;
  std::string instance;
  uint32_t pid = 0;
  bool current = false;
  std::string pipe_name;  // the holder's socket, for a stop that must reach it past the link
  // The reader sends one message on a stop acknowledgement; dropping the link (and with it this
  // sender) tells a waiter on `closed_wait` the link is gone.
  QueueSender<std::monostate> closed;
  std::optional<QueueReceiver<std::monostate>> closed_wait;
  // The holder reports the input it holds (InputHeld frames); an older one does not, and what is
  // sent to it is not bounded.
  bool reports_input = false;
  std::unordered_map<uint32_t, InputCount> input;
};

// The live records of the terminals, by id (live.hpp declares the record). Lookups hand out a
// pointer that stays valid until that terminal's record is erased.
class Lives {
 public:
  using Map = std::unordered_map<uint32_t, std::unique_ptr<Live>>;
  Lives();
  ~Lives();
  Lives(const Lives&) = delete;
  Lives& operator=(const Lives&) = delete;

  // The terminal's record, or none.
  Live* find(uint32_t id);
  const Live* find(uint32_t id) const;
  // The terminal's record, made on first use.
  Live& operator[](uint32_t id);
  void erase(uint32_t id);
  void clear();
  size_t size() const { return map_.size(); }
  Map::iterator begin() { return map_.begin(); }
  Map::iterator end() { return map_.end(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

struct RuntimeState {
  Registry registry;
  DocStore docs;
  Lives lives;
  events::Bus events;
  // (caller, terminal) → how many of the caller's waits wait on the terminal now.
  std::map<std::pair<std::string, uint32_t>, uint64_t> waiters;
  std::vector<HolderLink> holders;
  std::vector<api::Machine> machines;
  std::map<std::string, api::Peer> peers;
  std::unordered_map<std::string, std::vector<json::Value>> machine_outbox;
  std::unordered_map<std::string, Clock::time_point> holder_losses;
  std::map<std::string, std::string> unlinked_holders;
  // The mirror of other machines' terminals: machine id → address here ("kestrel/t7") → the record
  // that machine's core gave, its addresses in this core's terms.
  std::map<std::string, std::map<std::string, json::Value>> remote_terminals;
  bool stopping = false;
  // The writer of screens/*.snap (end.cpp); started with the first file, joined with the state.
  std::shared_ptr<struct ScreenFiles> screen_files;
  // Link states, supervisor tasks, relayed viewers and connected peers (remote::state makes it).
  std::shared_ptr<RemoteState> remote;
  // Made with the first doc.set. `docs` changes only in its saves, one at a time.
  std::shared_ptr<DocSaves> doc_saves;
};

// What tests and the server may set before the runtime runs: the clocks and predicates the
// lifecycle reads, so waits can be shortened and back-offs checked without sleeping.
struct Hooks {
  // Milliseconds since the Unix epoch (0 before 1970).
  std::function<uint64_t()> wall_ms;
  // Whether the machine is shutting down (a program end then reads `host_shutdown`).
  std::function<bool()> host_shutdown;

  // How long a handshake waits for the Welcome and every tail.
  Clock::duration handshake_limit = std::chrono::seconds(5);
  // The least time between two re-reaches of one holder.
  Clock::duration reconnect_gap = std::chrono::seconds(5);
  // How long a stop waits for each holder.
  Clock::duration stop_wait = std::chrono::seconds(6);
  // Between two passes over the holders the core lost touch with.
  Clock::duration unlinked_retry = std::chrono::seconds(30);
};

class StateGuard;

struct Runtime {
  std::string core_id;
  std::string core_name;
  settings::paths::Paths paths;
  Clock::time_point started = Clock::now();
  QueueSender<NoteMessage> notes_tx;
  std::unique_ptr<RegistryWriter> writer;
  Notifier changed;
  std::mutex notes_rx_mu;
  std::optional<QueueReceiver<NoteMessage>> notes_rx;
  Wakeup save_requested;
  std::mutex holder_start_lock;
  std::atomic<bool> restarting{false};
  std::atomic<bool> dirty{false};
  // Wakes coroutines awaiting the registry writer (its progress listener notifies it).
  Notifier persisted;
  // Wakes what waits for room in a terminal's input: a holder's report of what it holds, and the
  // end of a program.
  Notifier input_room;
  Hooks hooks;
  // Where blocking work goes (holder starts, stops): coroutines hop there and back.
  std::unique_ptr<asio::thread_pool> blocking;

  // The API dispatcher, for the calls other cores make back here; set by the server before it serves.
  asio::awaitable<Result<json::Value>> (*local_call)(std::shared_ptr<Runtime> rt, std::string method,
                                                      json::Value params) = nullptr;
  // A method's facts by name, as its row states them (none for a name no row has); set with
  // `local_call`, for what a call carried to another core must know of its method.
  const api::MethodFacts* (*method_facts)(std::string_view name) = nullptr;
  // Sends `message` to a machine's core at once when its line is up (true); set by the remote layer.
  // Without it, or when it says false, the message waits in the machine's outbox.
  bool (*send_to_machine)(RuntimeState& s, const std::string& machine_id, const json::Value& message) = nullptr;

  // The core's stop signal: fired once a reply to `server.stop` or `server.restart` is out, or by a
  // termination signal; a permit fired while the accept loop is busy is kept for its next wait.
  // The restart request that goes with it is `restarting`.
  Wakeup stop_signal;

  // The state lock, taken with a blocking call from any thread or task.
  StateGuard lock();
  // The data behind the lock, for code that already holds it.
  std::mutex& state_mutex() { return state_mu_; }

  // Sets `dirty` and asks the deferred save for a run when it was clear.
  void mark_dirty();
  uint64_t now_ms() const;

  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  friend class StateGuard;
  std::mutex state_mu_;
  RuntimeState state_;
};

class StateGuard {
 public:
  explicit StateGuard(Runtime& rt) : lk_(rt.state_mu_), s_(&rt.state_) {}
  RuntimeState* operator->() { return s_; }
  RuntimeState& operator*() { return *s_; }
  void unlock() { lk_.unlock(); }
  void relock() { lk_.lock(); }
  bool owns_lock() const { return lk_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lk_;
  RuntimeState* s_;
};

inline StateGuard Runtime::lock() { return StateGuard(*this); }

// A runtime ready for use with an empty state and a registry writer for `paths.state_dir`'s
// terminals.json; load fills it from the state folder. Fails when the writer cannot start.
Result<std::shared_ptr<Runtime>> make_runtime(settings::paths::Paths paths, std::string core_id, std::string core_name,
                                              Hooks hooks = {});

// ---- single terminals ---------------------------------------------------------------------

// files/<address> in the state folder (the screen file's path is in saved_screen.hpp).
std::string terminal_files_dir(const std::string& state_dir, uint32_t id);

// Publishes one terminal event: the record found, else `previous`; neither means nothing.
void emit_terminal_event(Runtime& rt, RuntimeState& s, std::string_view type, uint32_t id, json::Value data,
                         const Terminal* previous = nullptr);
void remove_terminal(Runtime& rt, RuntimeState& s, uint32_t id);
void mark_news_seen(Runtime& rt, const std::optional<std::string>& caller, uint32_t id);
void reap_after_parent_read(Runtime& rt, const std::optional<std::string>& caller, uint32_t id);

// ---- saving -------------------------------------------------------------------------------

// Serialises the registry and hands it to the writer; never touches the disk. State locked.
void persist_registry(Runtime& rt, RuntimeState& s);
// What a write that failed is to the caller of await_persisted: for a change it was asked to make,
// the writer's error; for a caller that looked or typed (its own changes at most the bookkeeping
// of news and notes), no error: its answer is not a save.
enum class Saving : uint8_t { change, look };
// Waits (at most 10 s) until every snapshot handed in before the call is dealt with. The caller
// holds no lock.
asio::awaitable<Result<void>> await_persisted(Runtime& rt, Saving what = Saving::change);
// The same for plain threads.
Result<void> await_persisted_blocking(Runtime& rt);
// Forever: a burst of `dirty` changes is saved once, 2 s after its first change.
asio::awaitable<void> deferred_save_task(std::shared_ptr<Runtime> rt);

// ---- holder links -------------------------------------------------------------------------

HolderLink* find_link(RuntimeState& s, std::string_view instance);
// Queues a whole frame on the link of the terminal's holder; false when there is no such link.
bool queue_to_holder(RuntimeState& s, uint32_t id, std::string frame);

// The input that may wait for one terminal's program, here and in its holder together: past it a
// person's input is no longer read from the viewer and automated input waits for room.
inline constexpr uint64_t kInputBound = 8u * 1024 * 1024;
// Queues bytes for the terminal's program as one Input frame, counted against the bound; false when
// there is no link (nothing is queued).
bool queue_input(RuntimeState& s, uint32_t id, std::string_view bytes);
// The bytes waiting for the terminal's program: a person's keys held back here while an automated
// input types, and on a link that reports input, what is on its way to the holder or held there.
uint64_t input_waiting(RuntimeState& s, uint32_t id);
// Whether `bytes` more may go in now: they fit within the bound, or nothing waits (an input larger
// than the bound goes in alone).
bool has_input_room(RuntimeState& s, uint32_t id, uint64_t bytes);
// Forgets the counts of a terminal's input: its program ended, or a new one starts, whose holder
// counts from nothing. State locked.
void forget_input(RuntimeState& s, uint32_t id);
// A holder's InputHeld report for one of its terminals. State locked.
void take_input_report(Runtime& rt, RuntimeState& s, std::string_view instance, uint32_t id, uint64_t received,
                       uint64_t held);
// Sends the emulator's answers to the terminal's program, without the in-band size reports: as
// Answer frames to a holder of this build, which drops them when the program does not read its
// input; as Input to a holder of another build, which knows no Answer frame.
void send_answers(HolderLink& link, uint32_t id, std::string_view answers);

}  // namespace zc::runtime
