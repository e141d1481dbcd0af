/*
 * Builds task events from a task's counters, hands them to the broadcast channel, and renders one
 * as the compact JSON object that the event stream writes. task_event_with copies the counters and
 * turns the state into its name. write_task_event_json builds the text by hand through two
 * appenders: the string appender writes no leading comma and the number appender always writes
 * one, so the order of calls fixes where the commas fall.
 */
#include "ude/task_events.h"

#include <string_view>
#include <utility>

#include "core/json.h"
#include "ude/task_records.h"

namespace tandrel {
namespace {

// Writes no leading comma, so the caller puts the ',' between id and state itself.
void append_string_field(std::string& out, std::string_view key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":\"";
  out += json_escape(text);
  out += '"';
}

// Always writes a leading comma, so it can only follow another field; for example, key peer_count
// with value 3 appends ,"peer_count":3.
void append_number_field(std::string& out, std::string_view key, std::uint64_t value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

UdeTaskEvent task_event_with(const std::string& id, TaskState state, const TaskProgress& counters,
                             std::uint64_t updated_at) {
  UdeTaskEvent event;
  event.id = id;
  event.state = task_state_name(state);
  event.received_bytes = counters.received_bytes;
  event.total_bytes = counters.total_bytes;
  event.uploaded_bytes = counters.uploaded_bytes;
  event.peer_count = counters.peer_count;
  event.updated_at = updated_at;
  return event;
}

void send_task_event(TaskEventChannel& channel, UdeTaskEvent event) {
  (void)channel.send(std::move(event));
}

std::string write_task_event_json(const UdeTaskEvent& event) {
  std::string out;
  out.reserve(128);
  out += '{';
  append_string_field(out, "id", event.id);
  out += ',';
  append_string_field(out, "state", event.state);
  append_number_field(out, "received_bytes", event.received_bytes);
  // A missing total is written as null instead of being left out, so every object carries all
  // seven keys.
  if (event.total_bytes) {
    append_number_field(out, "total_bytes", *event.total_bytes);
  } else {
    out += ",\"total_bytes\":null";
  }
  append_number_field(out, "uploaded_bytes", event.uploaded_bytes);
  append_number_field(out, "peer_count", event.peer_count);
  append_number_field(out, "updated_at", event.updated_at);
  out += '}';
  return out;
}

}  // namespace tandrel
