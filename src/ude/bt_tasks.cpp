/*
 * Keeps the BitTorrent hooks in one function-local static, which install_bt_task_hooks replaces
 * and bt_task_hooks reads.
 */
#include "ude/bt_tasks.h"

#include <utility>

namespace tandrel {
namespace {

BtTaskHooks& hooks() {
  static BtTaskHooks installed;
  return installed;
}

}  // namespace

void install_bt_task_hooks(BtTaskHooks h) { hooks() = std::move(h); }

const BtTaskHooks& bt_task_hooks() { return hooks(); }

}  // namespace tandrel
