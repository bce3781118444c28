// Which fork of the process this is: a forked child runs none of its parent's worker threads.
#pragma once

namespace vexa::utils {

// 0 in the process that loaded the SDK, one more in each child forked from it (counted right after
// the fork, before the child runs anything else). Whatever was made under an older count names
// workers, ports and tasks that belong to a parent.
unsigned fork_generation();

}  // namespace vexa::utils
