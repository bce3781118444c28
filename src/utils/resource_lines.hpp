// One process-wide line per resource (a port, by whichever name it is reached): whoever opens the
// resource, and whatever undoes a given-up open of it, is served in the order the calls were made,
// whichever object makes them.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "utils/async_mutex.hpp"

namespace vexa::utils {

// A place in a resource's line, taken when made (on the calling thread, at the call or at the
// give-up), held while its work runs and let go when the turn ends. The line lives as long as a
// place in it does.
class ResourceTurn {
 public:
  class Held {
   public:
    Held(Held&&) = default;
    Held& operator=(Held&&) = default;
    // Lets the next in line go on; the destructor then does nothing.
    void release() { guard_.unlock(); }

   private:
    friend class ResourceTurn;
    Held(std::shared_ptr<AsyncMutex> line, AsyncMutex::Guard guard)
        : line_(std::move(line)), guard_(std::move(guard)) {}
    // Declared first so it goes last: the guard unlocks a mutex the line owns.
    std::shared_ptr<AsyncMutex> line_;
    AsyncMutex::Guard guard_;
  };

  ResourceTurn(ResourceTurn&&) = default;
  ResourceTurn& operator=(ResourceTurn&&) = delete;

  // Takes the next place in the line of the resource `name` leads to now (every name of one device
  // shares a line); a name that leads nowhere has a line of its own text.
  static ResourceTurn take(const std::string& name);

  // Waits for the place's turn; once. Throws operation_aborted when cancelled (the place is left).
  asio::awaitable<Held> acquire();

  // On a thread that may block (never a worker): waits for the turn and holds it.
  Held acquire_blocking();

  // How many places wait for their turn in the line of what `name` leads to now (a snapshot, for
  // diagnostics: whether a call waits behind another).
  static std::size_t waiting(const std::string& name);

 private:
  ResourceTurn(std::shared_ptr<AsyncMutex> line, AsyncMutex::Ticket ticket)
      : line_(std::move(line)), ticket_(std::make_unique<AsyncMutex::Ticket>(std::move(ticket))) {}
  std::shared_ptr<AsyncMutex> line_;
  std::unique_ptr<AsyncMutex::Ticket> ticket_;  // destroyed before line_
};

}  // namespace vexa::utils
