// Test seam of the rotation lock: who is told when a rotation waits for LOCK,
// has taken it, and is about to release it.
#pragma once

#include <functional>

namespace quiltarium::rotation_service048 {

// Called on the rotating thread; empty by default.
enum class LockEvent { waiting, acquired, released };
using LockObserver = std::function<void(LockEvent)>;
void set_lock_observer(LockObserver observer);

}  // namespace quiltarium::rotation_service048
