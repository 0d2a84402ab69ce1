#include "common/log.h"

#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/atomic_file.h"

namespace fs = std::filesystem;

namespace pelivo::log {
namespace {

TEST(AgentLog, RecordFormatLevelsVisionLoggerAndSecrets) {
    const auto path = fs::temp_directory_path() / ("pelivo-log-" + std::to_string(::getpid()) + ".log");
    fs::remove(path);
    common::write_file_atomic(path, "earlier run\n");
    open_log(path);
    add_secret("tok-1234567890");
    info("轮询开始");
    warning("已有令牌失效，需要重新连接");
    error("调用失败", std::runtime_error("连接被拒绝"));
    vision::info("识别任务 7 完成");
    info("token=tok-1234567890 sent");
    flush();

    const std::string text = common::read_file(path);
    const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
    const std::regex expected("earlier run\n" + ts + " INFO 轮询开始\n" + ts +
                              " WARNING 已有令牌失效，需要重新连接\n" + ts +
                              " ERROR 调用失败\nTraceback: 连接被拒绝\n" + ts + " INFO 识别任务 7 完成\n" + ts +
                              R"( INFO token=\*\*\* sent\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    fs::remove(path);
}

}  // namespace
}  // namespace pelivo::log
