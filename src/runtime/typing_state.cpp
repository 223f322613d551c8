/*
 * Keeps automated inputs in order and tells whether a person's current line still holds text.
 * `acquire` takes a free permit at once or queues a ticket, and `release` hands the permit
 * straight to the front ticket. `take` runs a byte-by-byte state machine whose place survives
 * between calls, so a sequence split across two frames is still recognised unless the split falls
 * right after its Esc.
 */
#include "runtime/typing_state.hpp"

#include "runtime/live.hpp"
#include "runtime/runtime.hpp"

#include <functional>

namespace zc::runtime {

namespace {

// Leaves the line when the waiting task is dropped before it took the permit.
struct Waiting {
  std::function<void()> leave;
  ~Waiting() {
    if (leave) leave();
  }
};

}  // namespace

asio::awaitable<InputLock::Held> InputLock::acquire(std::shared_ptr<InputLock> lock) {
  auto ticket = std::make_shared<Ticket>();
  {
    std::lock_guard lk(lock->mu_);
    if (!lock->held_) {
      lock->held_ = true;
      co_return Held(std::move(lock));
    }
    lock->line_.push_back(ticket);
  }
  // From here on, dropping the task runs `leave`, which either takes the ticket out of the line or
  // passes on a permit already granted.
  Waiting guard{[&] { lock->leave(ticket); }};
  for (;;) {
    // The generation is read before `granted`; read after it, a grant landing in between could be
    // missed by the wait.
    uint64_t g = ticket->turn.generation();
    {
      std::lock_guard lk(lock->mu_);
      if (ticket->granted) break;
    }
    co_await ticket->turn.wait(g);
  }
  // Disarmed before `lock` is moved out: the guard would otherwise run `leave` on an emptied
  // pointer once the permit belongs to the returned Held.
  guard.leave = nullptr;
  co_return Held(std::move(lock));
}

bool InputLock::busy() const {
  std::lock_guard lk(mu_);
  return held_;
}

void InputLock::release() {
  std::shared_ptr<Ticket> next;
  {
    std::lock_guard lk(mu_);
    if (line_.empty()) {
      held_ = false;
      return;
    }
    // `held_` stays true through the handover, so a newcomer in `acquire` can't overtake the
    // waiter.
    next = std::move(line_.front());
    line_.pop_front();
    next->granted = true;
  }
  next->turn.notify();
}

void InputLock::leave(const std::shared_ptr<Ticket>& t) {
  bool pass_on = false;
  {
    std::lock_guard lk(mu_);
    if (t->granted) {
      pass_on = true;
    } else {
      std::erase(line_, t);
    }
  }
  // Called outside the block because `release` locks `mu_` itself.
  if (pass_on) release();
}

void PersonLine::take(std::string_view keys) {
  constexpr std::string_view kPasteEnd = "\x1b[201~";
  constexpr char kEsc = 0x1b;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto c = static_cast<unsigned char>(keys[i]);
    switch (at) {
      case At::Text:
        // Other control bytes and 0x7f leave the flag alone, while bytes from 0x80 up count as
        // text.
        if (c == kEsc) at = At::Escape;
        else if (c == '\r' || c == '\n' || c == 0x03 || c == 0x04 || c == 0x15) unfinished = false;
        else if (c >= 0x20 && c != 0x7f) unfinished = true;
        break;
      case At::Escape:
        if (c == '[') {
          at = At::Csi;
          csi.clear();
        } else if (c == 'O') {
          at = At::Ss3;
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          at = At::String;
        } else if (c == kEsc) {
          unfinished = false;  // the first was a lone Esc; this one starts anew
        } else {
          at = At::Text;  // alt and a key
        }
        break;
      case At::Ss3:
        at = At::Text;
        break;
      case At::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          // ESC [ 200 ~ opens a paste; ESC [ A has the final byte "A" and returns to text.
          at = csi == "200" && c == '~' ? At::Paste : At::Text;
          paste_end = 0;
        } else if (c >= 0x20 && c <= 0x3f) {
          if (csi.size() < 16) csi.push_back(static_cast<char>(c));
        } else {
          // Not a sequence after all: the byte is read as a key of its own.
          at = At::Text;
          // The loop's `++i` undoes this step, even when `i` is 0 and wraps.
          --i;
        }
        break;
      case At::String:
        if (c == 0x07) at = At::Text;
        else if (c == kEsc) at = At::StringEscape;
        break;
      case At::StringEscape:
        if (c == '\\') at = At::Text;
        else if (c != kEsc) at = At::String;
        break;
      case At::Paste:
        if (c == static_cast<unsigned char>(kPasteEnd[paste_end])) {
          if (++paste_end == kPasteEnd.size()) at = At::Text;
        } else {
          unfinished = true;
          // Esc occurs only at the marker's start, so a failed match can resume at 1 or 0 and
          // nowhere between.
          paste_end = c == kEsc ? 1 : 0;
        }
        break;
    }
  }
  if (at == At::Escape) {
    unfinished = false;
    at = At::Text;
  }
}

std::shared_ptr<InputLock> input_lock_entry(RuntimeState& s, uint32_t id) {
  std::shared_ptr<InputLock>& lock = s.lives[id].input_lock;
  if (!lock) lock = std::make_shared<InputLock>();
  return lock;
}

}  // namespace zc::runtime
