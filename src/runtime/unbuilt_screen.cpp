/*
 * Answers output handling, holder reconciliation, size changes and handover alike by printing the
 * called function's name to stderr and aborting, before any argument is looked at or any state
 * changes.
 */
#include "runtime/lifecycle.hpp"
#include "runtime/unbuilt.hpp"
namespace zc::runtime {
void handle_output(Runtime&, RuntimeState&, uint32_t, std::string_view) { unbuilt(__func__); }
Adoption reconcile_holder_welcome(Runtime&, RuntimeState&, holder::proto::Welcome, std::map<uint32_t, std::string>) { unbuilt(__func__); }
void nudge_sizes(std::vector<Nudge>, std::shared_ptr<Runtime>) { unbuilt(__func__); }
void send_size_to_holder(Runtime&, uint32_t, uint16_t, uint16_t) { unbuilt(__func__); }
void hand_over(const std::shared_ptr<Runtime>&) { unbuilt(__func__); }
}  // namespace zc::runtime
