// The reports of a firmware upgrade, delivered to the two Python callables given to start_dfu.
#pragma once

#include <cstdint>
#include <memory>

#include "orvik/upgrade/context.hpp"
#include "python/py.hpp"
#include "utils/call_off_mark.hpp"

namespace vexa::py {

// A reporter that calls dfu_state_cb(slave_id, state number) and dfu_progress_cb(slave_id,
// progress) in the order the upgrade made its reports, each once. The upgrade only queues a
// report; one delivery at a time drains the queue on a worker under the interpreter lock, so the
// upgrade never waits for Python. Whatever a callable raises is logged and goes no further.
// Call with the interpreter lock held (the callables gain a reference each).
// Once `given_up` is called off, only the upgrade's final state reaches a callable.
std::shared_ptr<orvik::DfuReporter> make_dfu_reporter(PyObject* state_cb, PyObject* progress_cb, std::uint8_t slave_id,
                                                      std::shared_ptr<utils::CallOffMark> given_up);

}  // namespace vexa::py
