#include "remote/remove.hpp"

#include "remote/mirror.hpp"
#include "remote/session.hpp"
#include "remote/viewers.hpp"

namespace zc::remote {

void remove_machine(runtime::Runtime& rt, runtime::RuntimeState& s, const std::string& machine_id) {
  drop_mirror(rt, s, machine_id);
  end_link(s, machine_id);
  viewers::end_machine_viewers(s, machine_id);
  // A `machine.connect` waiting for this line must see it gone.
  rt.changed.notify();
}

}  // namespace zc::remote
