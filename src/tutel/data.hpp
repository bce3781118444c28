// The kit's bounded sensor-data buffers: records kept in arrival order, trimmed to a limit on
// append, and taken out newest first by the readers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "generated/tutel_proto.hpp"
#include "tutel/sensor_buffer_limits.hpp"
#include "utils/forks.hpp"

namespace vexa::tutel {

// A record as the buffers keep it: read-only and shared. A record taken from a received message
// points into that message and keeps it alive, so appending copies nothing and the message is
// freed by whichever reader drops its last record (normally the thread that reads the rows)
// rather than by the dispatch task. Several buffers, and several dispatch tasks of one channel,
// may hold records of the same message.
template <class Record>
using RecordRef = std::shared_ptr<const Record>;

template <class Record>
class RecordBuffer {
 public:
  explicit RecordBuffer(BufferLimit& limit) : limit_(limit) {}
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // Adds `record` at the end and drops the oldest records beyond the limit. The limit is read
  // while the records stay locked, so a concurrent reader never sees the untrimmed sequence.
  void append(RecordRef<Record> record) {
    std::deque<RecordRef<Record>> surplus;  // destroyed after the unlock
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    const std::size_t limit = limit_.get();
    if (records_.size() > limit) {
      const auto excess = static_cast<std::ptrdiff_t>(records_.size() - limit);
      surplus.assign(std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.begin() + excess));
      records_.erase(records_.begin(), records_.begin() + excess);
    }
  }
  void append(Record record) { append(std::make_shared<const Record>(std::move(record))); }

  // Takes the newest min(take, count) records out, oldest of them first. With `clean` every
  // older record is dropped too; without it the older ones stay for later reads. `take` is the
  // caller's number and sizes nothing: the result is sized from what the buffer holds.
  std::vector<RecordRef<Record>> take_newest(std::size_t take, bool clean) {
    std::vector<RecordRef<Record>> out;
    std::deque<RecordRef<Record>> dropped;  // destroyed after the unlock
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(take, records_.size());
    const auto first = records_.end() - static_cast<std::ptrdiff_t>(n);
    out.reserve(n);
    out.assign(std::make_move_iterator(first), std::make_move_iterator(records_.end()));
    records_.erase(first, records_.end());
    if (clean) dropped.swap(records_);
    return out;
  }

  void clear() {
    std::deque<RecordRef<Record>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(records_);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }

 private:
  // Taken around a fork (a child reads the buffers the parent filled): nothing else is locked
  // while it is held.
  mutable utils::ProcessLock mutex_;
  std::deque<RecordRef<Record>> records_;
  BufferLimit& limit_;
};

using FlexBuffer = RecordBuffer<tutel_proto::FlexData>;
using AfeBuffer = RecordBuffer<tutel_proto::AfeData>;
using ImuBuffer = RecordBuffer<tutel_proto::ImuData>;
using MagBuffer = RecordBuffer<tutel_proto::MagData>;

// Process-wide, each created on first use against its limit and kept until the process ends.
FlexBuffer& flex_buffer();
AfeBuffer& afe_buffer();
ImuBuffer& imu_buffer();
MagBuffer& mag_buffer();

// Appends each of the four data sub-messages that `message` carries (AFE, IMU, magnetometer,
// flex, in that order) to its buffer. The records point into `message`, which they keep alive.
// Returns how many it found.
int append_sensor_data(const std::shared_ptr<const tutel_proto::SensorApp>& message);
// The same for a message of the caller's own.
int append_sensor_data(tutel_proto::SensorApp message);

// Starts fetching what append_sensor_data reads of `message` (which of the four it carries), for
// a caller that will append it shortly.
void prefetch_sensor_data(const tutel_proto::SensorApp& message);

}  // namespace vexa::tutel
