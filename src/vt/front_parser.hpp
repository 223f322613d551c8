// The first reader of every output byte: it cuts the stream into whole units (printable runs
// of whole UTF-8 characters, single controls, whole escape and control sequences, whole
// strings) and keeps the bytes of an unfinished unit, which are the terminal's continuation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zc::vt {

struct CsiSeq {
  char leader = 0;           // '<', '=', '>' or '?' when present
  std::string_view params;   // parameter bytes after the leader: digits, ';' and ':'
  std::string_view intermediates;
  char final = 0;
  std::string_view raw;      // the whole sequence from ESC
};

class FrontParser {
 public:
  // Longest string (OSC, DCS, APC, PM, SOS) or sequence held; longer ones are dropped.
  static constexpr std::size_t kMaxHeld = 65536;

  class Handler {
   public:
    virtual void print(std::string_view run) = 0;             // printable bytes and C0 controls but ESC, SO, SI
    virtual void control(char c) = 0;                         // SO, SI, CAN, SUB, and C0 inside sequences
    virtual void escape(std::string_view raw, std::string_view intermediates, char final) = 0;
    virtual void csi(const CsiSeq& seq) = 0;
    virtual void osc(std::string_view body, std::string_view terminator) = 0;
    virtual void dcs(std::string_view raw) = 0;               // from ESC P to the end of ST
   protected:
    ~Handler() = default;
  };

  void feed(std::string_view bytes, Handler& h);
  // The bytes of the unit in progress; empty in the ground state.
  std::string_view held() const;
  bool in_ground() const { return state_ == State::ground && held_.empty(); }
  // Whether `held` is the whole unit in progress: not once the unit outgrew kMaxHeld.
  bool held_whole() const { return !overflow_; }

 private:
  enum class State : std::uint8_t {
    ground, utf8, escape, csi, csi_ignore, osc, osc_esc, dcs, dcs_esc, swallow, swallow_esc
  };
  // One function per state: each reads from `p` (before `end`) and returns where the next
  // state starts reading.
  const char* in_ground(const char* p, const char* end, Handler& h);
  const char* in_utf8(const char* p, const char* end, Handler& h);
  const char* in_escape(const char* p, Handler& h);
  const char* in_csi(const char* p, Handler& h);
  const char* in_string(const char* p, const char* end, Handler& h);
  const char* after_string_esc(const char* p, Handler& h);
  // What escape and control sequences share; nullptr for the sequence's own bytes.
  const char* interrupt(const char* p, Handler& h);
  void cancel(char c, Handler& h);
  void start_escape();
  void hold(char c);
  void finish_csi(Handler& h);
  void to_ground() { state_ = State::ground; held_.clear(); overflow_ = false; }

  State state_ = State::ground;
  std::string held_;
  bool overflow_ = false;       // the unit outgrew kMaxHeld and is dropped when it ends
  bool csi_inter_ = false;      // the CSI in progress has an intermediate byte
};

}  // namespace zc::vt
