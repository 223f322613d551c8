// The runtime hands things between its threads and coroutines with the primitives its framed
// connections wait on; they live below it, and these are their names here.
#pragma once

#include "wire/sync.hpp"

namespace zc::runtime {

using wire::Clock;
using wire::Got;
using wire::kNoDeadline;
using wire::Notifier;
using wire::oneshot;
using wire::OneshotReceiver;
using wire::OneshotSender;
using wire::queue;
using wire::QueueReceiver;
using wire::QueueSender;
using wire::Sent;
using wire::Wakeup;

}  // namespace zc::runtime
