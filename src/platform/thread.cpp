#include "platform/thread.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/os_error.h"

namespace tandrel {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

Status spawn_detached_thread(std::string name, std::function<void()> body) {
  try {
    std::thread t([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return CoreError::io(os_error_text(e.code().value()));
  }
}

}  // namespace tandrel
