#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace tandrel {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

void start_system_thread(std::function<void()> run) { std::thread(std::move(run)).detach(); }

Status spawn_detached_thread(std::string name, std::function<void()> body,
                             const ThreadStarter& start) {
  // The accept loop starts connection threads: an exception out of here would end the
  // process, and std::thread allocates its state as well as asking the system.
  try {
    start([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
    return {};
  } catch (const std::system_error& e) {
    return CoreError::io(os_error_text(e.code().value()));
  } catch (const std::bad_alloc&) {
    return CoreError::io(os_error_text(ENOMEM));
  }
}

}  // namespace tandrel
