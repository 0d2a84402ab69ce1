#pragma once

#include <cstddef>
#include <string>

// The engine's texts that reach the operator or the back-end. They are read
// by people and matched by the back-end's pages, so they stay exactly as is.
namespace pelivo::engine::texts {

inline constexpr const char* NOT_CONNECTED = "尚未连接服务器，等待连接…";
inline constexpr const char* ROUND_FAILED = "轮询异常：";         // + error
inline constexpr const char* SCHEDULE_FAILED = "任务调度失败：";  // + error
inline constexpr const char* TIMED_OUT =
    "执行超时（10分钟），发布结果未知，请到网页端确认后手动处理";
inline constexpr const char* UNEXPECTED = "执行异常：";  // + error
// "⏳ 任务 #N " + these: why a listed task waits for its turn.
inline constexpr const char* WAITING_FOR_ACCOUNT = "等待同一账号的上一个任务发布结束";
// + the bound + this
inline constexpr const char* WAITING_FOR_PLACE = "排队等待：同时发布的任务已达上限（";
inline constexpr const char* WAITING_FOR_PLACE_END = " 个）";

inline constexpr const char* NO_LOCAL_ACCOUNT = "该账号未在本机登录，请先在管家中扫码登录对应账号";
inline constexpr const char* SESSION_MISSING = "账号 cookie 文件缺失，请重新登录该账号";
inline constexpr const char* NO_IMAGES = "笔记没有图片，小红书图文发布必须包含至少一张图片";
inline constexpr const char* DOWNLOAD_FAILED =
    "图片下载失败：";  // + first 60 characters of the address
inline constexpr const char* BAD_IMAGE =
    "图片无效或格式不支持：";  // + first 60 characters of the address
// "未录制{platform}发布流程，请先在助手中「录制发布流程」"
inline constexpr const char* NO_FLOW_BEFORE = "未录制";
inline constexpr const char* NO_FLOW_AFTER = "发布流程，请先在助手中「录制发布流程」";
inline constexpr const char* PUBLISH_FAILED = "发布失败";

inline constexpr const char* TASK_RECORD_TITLE = "任务发布";
inline constexpr const char* STATUS_SUCCESS = "成功";
inline constexpr const char* STATUS_FAILURE = "失败";
inline constexpr const char* NOTIFY_SUCCESS_TITLE = "发布成功";

// Competitor monitoring, in the log.
inline std::string monitor_start(const std::string& name) {
    return "📊 自动监控：抓取对手「" + name + "」最新笔记…";
}
inline std::string monitor_done(const std::string& name) {
    return "📊 对手「" + name + "」抓取完成";
}
inline std::string monitor_failed(const std::string& name, const std::string& error) {
    return "📊 对手「" + name + "」抓取失败：" + error;
}
inline std::string monitor_round_done(std::size_t count, const std::string& interval_hours) {
    return "📊 本轮自动监控完成（" + std::to_string(count) + " 个对手，间隔 " + interval_hours +
           " 小时）";
}

// A scrape the operator started: notification titles, then the texts.
inline constexpr const char* SCRAPE_DONE_TITLE = "抓取完成";
inline constexpr const char* SCRAPE_FAILED_TITLE = "抓取失败";
inline std::string scrape_done_text(std::size_t notes) {
    return "发现 " + std::to_string(notes) + " 篇对手笔记，已自动入库";
}
inline std::string scrape_done_message(std::size_t notes) {
    return "完成，共 " + std::to_string(notes) + " 篇";
}

}  // namespace pelivo::engine::texts
