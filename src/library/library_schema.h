// library/library_schema.h: the library's tables outside the content catalog: settings,
// windows, profiles, the sign-in state, tabs, history, bookmarks, download records, the
// reader, the gallery's download jobs, catalog and cache, research sessions, activity
// events, reader spots, feed exposures and taste tags. The statements are data; the
// application's database plan (app/database_setup.h) runs them in its order.
//
// Every statement is CREATE ... IF NOT EXISTS or an ALTER behind a column guard, so running
// one again changes nothing; existing tables and rows are never changed otherwise.
#pragma once
#include <span>
#include <string_view>

#include "core/db_schema.h"

namespace tandrel {

// The 14 base tables with their 5 indexes, in creation order, each index right after its
// table: the library's part of the base script.
std::span<const std::string_view> library_base_statements();

// The library's version steps, each from its version to the next.
// 1→2: history_entries.thumb_url, then gallery_catalog_entries and its index.
std::span<const StepStatement> history_thumb_and_catalog_step();
// 2→3: activity_events and its two indexes.
std::span<const StepStatement> activity_events_step();
// 3→4: reader_spots and its two indexes.
std::span<const StepStatement> reader_spots_step();
// 6→7: feed_exposures and its two indexes, then user_taste_tags.
std::span<const StepStatement> feed_signals_step();
// 8→9: gallery_download_jobs.kind, then gallery_download_jobs.ude_task_id.
std::span<const StepStatement> gallery_job_kind_step();
// 9→10: gallery_catalog_entries.tags.
std::span<const StepStatement> catalog_tags_step();

}  // namespace tandrel
