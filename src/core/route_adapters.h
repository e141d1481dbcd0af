// core/route_adapters.h: the forms a handler takes, and the adapters that plug a handler
// of each form into the route table in one line.
//
// A handler receives only what its route names: the database path when it touches the
// database, then either the named query parameters (GET) or the raw body (POST), and
// returns JSON text or a CoreError. The adapters read those inputs, call the handler and
// wrap its result in the route's reply form. They add nothing to a handler's message and
// check no input: missing parameters arrive empty, bodies arrive as sent. The handlers
// that drive the download engine take it first; their adapters are the engine's
// (ude/engine_routes.h).
//
// Query values reach a handler in the type of its parameter:
//   std::string_view (or const std::string&)  the decoded value, the empty text when missing;
//   std::optional<std::string_view>           absent when missing;
//   std::int64_t                              query_i64_param's reading (0 by default).
//
// Wiring examples:
//   {"GET", "/bookmarks/list", db_route<handle_bookmarks_list>},
//   {"GET", "/gallery/detail", db_query_route<handle_gallery_detail, "gid", "token">},
//   {"GET", "/ude/archive/read", query_route<handle_ude_archive_read, "path", "entry">},
//   {"POST", "/activity/record", db_body_route<handle_activity_record, ReplyForm::ClientError>},
//   {"POST", "/ude/task/create", body_route<handle_ude_task_create>},
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/http.h"
#include "base/result.h"
#include "core/routes.h"
#include "core/server.h"

namespace tandrel {

// --- Handler forms ---------------------------------------------------------------------

using DbHandler = Result<std::string> (*)(const std::filesystem::path& db);
template <class... Query>
using DbQueryHandler = Result<std::string> (*)(const std::filesystem::path& db, Query...);
template <class... Query>
using QueryHandler = Result<std::string> (*)(Query...);
using DbBodyHandler = Result<std::string> (*)(const std::filesystem::path& db,
                                              std::string_view body);
using BodyHandler = Result<std::string> (*)(std::string_view body);

// How a handler's result becomes the reply.
enum class ReplyForm {
  Standard,     // 200 with the text, or 500 with the error object (reply_from_result)
  ClientError,  // 200 with the text, or 400 with the error object
};

// The reply text of a handler's result in the given form.
std::string reply_in_form(ReplyForm form, const Result<std::string>& result);

// A query parameter's name as a template argument, written as a string literal.
struct QueryName {
  static constexpr std::size_t CAPACITY = 31;
  char text[CAPACITY + 1] = {};
  std::size_t size = 0;
  consteval QueryName(const char* name) {  // NOLINT: implicit so that "gid" is a name
    while (name[size] != '\0') {
      text[size] = name[size];
      ++size;
    }
  }
  constexpr std::string_view view() const { return {text, size}; }
};

namespace route_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One query value in the form its handler parameter asks for.
template <class Param>
auto query_value(std::string_view query, std::string_view name) {
  using T = std::remove_cvref_t<Param>;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return query_i64_param(query, name);
  } else if constexpr (IsOptional<T>::value) {
    return query_param(query, name);
  } else {
    static_assert(std::is_constructible_v<T, const std::string&>,
                  "query values are texts, optional texts or std::int64_t");
    return query_param(query, name).value_or(std::string());
  }
}

template <QueryName... Names, class... Query>
Result<std::string> call_db_query(DbQueryHandler<Query...> handler, const std::filesystem::path& db,
                                  std::string_view query) {
  static_assert(sizeof...(Names) == sizeof...(Query), "one name for each query value");
  return handler(db, query_value<Query>(query, Names.view())...);
}

template <QueryName... Names, class... Query>
Result<std::string> call_query(QueryHandler<Query...> handler, std::string_view query) {
  static_assert(sizeof...(Names) == sizeof...(Query), "one name for each query value");
  return handler(query_value<Query>(query, Names.view())...);
}

}  // namespace route_detail

// --- Adapters --------------------------------------------------------------------------

template <DbHandler Handler>
std::string db_route(const HttpRequest&, const CoreState& state) {
  return reply_from_result(Handler(state.database_path));
}

// Handler: DbQueryHandler<Query...>, one name per query value, in order.
template <auto Handler, QueryName... Names>
std::string db_query_route(const HttpRequest& request, const CoreState& state) {
  return reply_from_result(
      route_detail::call_db_query<Names...>(Handler, state.database_path, request.query));
}

// Handler: QueryHandler<Query...>, for handlers that use no database.
template <auto Handler, QueryName... Names>
std::string query_route(const HttpRequest& request, const CoreState&) {
  return reply_from_result(route_detail::call_query<Names...>(Handler, request.query));
}

template <DbBodyHandler Handler, ReplyForm Form = ReplyForm::Standard>
std::string db_body_route(const HttpRequest& request, const CoreState& state) {
  return reply_in_form(Form, Handler(state.database_path, request.body));
}

template <BodyHandler Handler>
std::string body_route(const HttpRequest& request, const CoreState&) {
  return reply_from_result(Handler(request.body));
}

}  // namespace tandrel
