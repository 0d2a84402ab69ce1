#pragma once

#include <functional>
#include <string>

#include "common/json.h"

class QWidget;

// One line of the main window's account list per bound account.
namespace pelivo::desktop {

// "📕 小红书", "🎵 抖音", "📺 视频号"; any other key shows as 小红书.
std::string platform_label(const std::string& platform);

// The name a row shows: the record's `name`, "未知" when it has none.
std::string row_name(const Json& account);

// The name the account's questions and answers use: `name`, or "该账号".
std::string account_name_or_this(const Json& account);

// A strip with the platform, the name, "✅ 已登录" and, at its right end,
// "重新授权" (xhs only) and "删除". The buttons run the given functions with
// the record as it is now.
QWidget* make_account_row(QWidget* parent, const Json& account,
                          const std::function<void(const Json&)>& on_reauthorize,
                          const std::function<void(const Json&)>& on_delete);

}  // namespace pelivo::desktop
