#pragma once

// What image recognition tells the back-end when a vision task fails, and the
// instruction it sends when a task brings none. Fixed texts, shown to the
// operator on the back-end's side exactly as they stand.
namespace pelivo::vision::texts {

inline constexpr const char* NOT_LOGGED_IN = "本机未登录小红书账号，无法下载图片识别";
inline constexpr const char* UNEXPECTED = "识别异常：";  // + error
inline constexpr const char* NO_IMAGES = "任务无图片";
inline constexpr const char* DOWNLOAD_FAILED = "图片下载失败（浏览器抓取被拒）";
inline constexpr const char* RECOGNITION_FAILED = "识别失败";
inline constexpr const char* NO_API_KEY = "未配置视觉模型 API Key（请在服务器后台 AI 配置中填写）";
inline constexpr const char* REQUEST_FAILED = "请求失败：";    // + error
inline constexpr const char* PARSE_FAILED = "解析响应失败：";  // + error
inline constexpr const char* EMPTY_ANSWER = "视觉识别无返回";

// Six lines joined by line feeds, none at the end.
inline constexpr const char* DEFAULT_INSTRUCTION =
    "请分析这张小红书笔记图片，输出结构化内容：\n"
    "1. 画面风格总结\n"
    "2. 配色方案\n"
    "3. 构图规律\n"
    "4. 反向英文绘画提示词(prompt)\n"
    "5. 若图中有金句请原文摘录";

inline constexpr const char* DEFAULT_MODEL = "qwen-vl-plus";

}  // namespace pelivo::vision::texts
