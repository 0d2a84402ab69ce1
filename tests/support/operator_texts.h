/*
 * Holds the expected Chinese texts as plain constants, grouped by the part of the program that
 * shows them. A test joins fragments with the values it expects: a `_BEFORE` piece, the value,
 * then the `_AFTER` piece, or a prefix followed by an error, path or other text. Spaces and
 * full-width punctuation belong to the literals, so joining must add none. The constants are
 * `const char*`, so one side of an equality check has to be a string object; comparing two
 * pointers would compare addresses.
 */
#pragma once

// The texts the operator and the back-end see, written out here once as they
// must read. Tests compare what the program says with these literals, never
// with the program's own constants, so that a changed text fails a test.
// Texts with blanks to fill are split where the blank goes.
namespace pelivo::test::texts {

// --- start-up and pairing ---
inline constexpr const char* TOKEN_INVALID_WARNING = "已有令牌失效，需要重新连接";
inline constexpr const char* PAIRING_CANCELLED = "用户取消连接，退出";
inline constexpr const char* PAIRED = "连接成功，token 已保存";
inline constexpr const char* CODE_MISSING = "请填写连接码";
inline constexpr const char* CONNECTING = "正在连接服务器…";
// Ends in a full-width colon with no space, so the error follows it directly. A constant with such
// a trailing note is a prefix and does not equal the whole message.
inline constexpr const char* CONNECT_FAILED = "连接失败：";  // + error
inline constexpr const char* DEVICE_NAME = "Windows电脑";

// --- agent API ---
inline constexpr const char* UNREACHABLE = "无法连接服务器：";  // + transport error
inline constexpr const char* BAD_REPLY = "服务器返回异常数据";
inline constexpr const char* SERVER_ERROR = "服务器错误";

// --- worker rounds ---
inline constexpr const char* NOT_CONNECTED = "尚未连接服务器，等待连接…";
inline constexpr const char* ROUND_FAILED = "轮询异常：";         // + error
inline constexpr const char* SCHEDULE_FAILED = "任务调度失败：";  // + error
// The ten minutes are written into the text, not filled in, so a changed limit needs a changed
// literal here. The wording leaves the result open, unlike `PUBLISH_FAILED`, because the post may
// have gone out.
inline constexpr const char* TIMED_OUT =
    "执行超时（10分钟），发布结果未知，请到网页端确认后手动处理";
inline constexpr const char* UNEXPECTED = "执行异常：";  // + error

// --- publish task execution ---
inline constexpr const char* NO_LOCAL_ACCOUNT = "该账号未在本机登录，请先在管家中扫码登录对应账号";
inline constexpr const char* SESSION_MISSING = "账号 cookie 文件缺失，请重新登录该账号";
inline constexpr const char* NO_IMAGES = "笔记没有图片，小红书图文发布必须包含至少一张图片";
// The limit counts characters. A Chinese character takes three bytes in UTF-8, so cutting an
// expected value by bytes can give a shorter text or split a character.
inline constexpr const char* DOWNLOAD_FAILED = "图片下载失败：";    // + first 60 characters
inline constexpr const char* BAD_IMAGE = "图片无效或格式不支持：";  // + first 60 characters
// The platform key goes between the two pieces with no space on either side.
inline constexpr const char* NO_FLOW_BEFORE = "未录制";             // + platform key
inline constexpr const char* NO_FLOW_AFTER = "发布流程，请先在助手中「录制发布流程」";
inline constexpr const char* PUBLISH_FAILED = "发布失败";
inline constexpr const char* TASK_RECORD_TITLE = "任务发布";
inline constexpr const char* STATUS_SUCCESS = "成功";
// This word also occurs inside longer texts such as `PUBLISH_FAILED`, so a substring search for it
// can match the wrong message; the same holds for `STATUS_SUCCESS` and `NOTIFY_SUCCESS_TITLE`.
inline constexpr const char* STATUS_FAILURE = "失败";
inline constexpr const char* STATUS_RUNNING = "发布中";
inline constexpr const char* NOTIFY_SUCCESS_TITLE = "发布成功";

// --- account login and binding ---
inline constexpr const char* LOGIN_GUARD_REFUSAL =
    "上一个登录窗口还在等待扫码（3分钟内），请先完成扫码或关闭该窗口后再试";
inline constexpr const char* NO_ACCOUNT_ID = "服务器未返回账号ID，请重试";
inline constexpr const char* BOUND_TITLE = "绑定成功";
inline constexpr const char* LOGIN_FAILED_TITLE = "登录失败";
inline constexpr const char* TOKEN_TITLE = "连接异常";
inline constexpr const char* TOKEN_TEXT = "令牌无效，请退出程序后重新打开，并重新生成连接码连接";
inline constexpr const char* LOGIN_WAITING = "请在浏览器窗口中用小红书 App 扫码登录…";
inline constexpr const char* LOGIN_SCANNED = "登录成功，正在获取账号信息…";
inline constexpr const char* LOGIN_TIMEOUT = "登录超时（3分钟），请重新尝试";
// Has an ASCII colon and a space, unlike the full-width colon of most prefixes here.
// `BROWSER_CORE_MISSING_BEFORE` does the same, and a comparison fails if the two forms are mixed.
inline constexpr const char* BROWSER_FILE_MISSING = "浏览器文件缺失: ";  // + path

// --- built-in publisher ---
inline constexpr const char* BROWSER_CORE_MISSING_BEFORE = "浏览器内核缺失: ";  // + folder
inline constexpr const char* BROWSER_CORE_MISSING_AFTER = "（请确认 dist 包含 ms-playwright 目录）";
inline constexpr const char* LOGIN_EXPIRED = "登录已失效，请重新登录该账号";
inline constexpr const char* NO_UPLOAD_BUTTON = "未找到上传按钮，可能页面结构已变化或登录已失效";
inline constexpr const char* UPLOAD_PROMPT_FAILED = "图片上传失败（页面提示），请检查图片大小/格式";
inline constexpr const char* UPLOAD_TIMEOUT =
    "等待图片上传完成超时，请检查图片是否过大或格式不支持";
inline constexpr const char* NO_TITLE_FIELD =
    "未找到标题输入框，可能页面结构已变化（发布页标题框选择器需更新）";
inline constexpr const char* NO_BODY_FIELD =
    "未找到正文输入框，可能页面结构已变化（发布页正文框选择器需更新）";
inline constexpr const char* NO_PUBLISH_BUTTON = "未找到发布按钮";
inline constexpr const char* PUBLISH_BLOCKED = "发布被拦截：";  // + text
// Kept apart from `LOGIN_EXPIRED` because here the publish button had already been clicked when
// the login page appeared.
inline constexpr const char* LOGIN_AFTER_CLICK = "发布后跳转到登录页，登录已失效，请重新登录";
// Reports the same outcome as `STEP_STAYED` in other words: this is the message, that one the line
// in the step log. They are not interchangeable.
inline constexpr const char* STAYED_IN_PLACE =
    "发布后未跳转、未出现成功提示：可能存入了草稿或需要人工确认，请在网页端核实";
inline constexpr const char* NOT_CONFIRMED = "发布未确认成功";

// --- updates ---
inline constexpr const char* CHECK_TITLE = "检查更新";
inline constexpr const char* CHECK_UNREACHABLE = "无法连接服务器（请确认网络或服务器地址正确）";
// The literal already ends in `v`, so the version is added without one. This holds for the other
// version texts below too.
inline constexpr const char* UP_TO_DATE_BEFORE = "当前已是最新版本 v";  // + version
inline constexpr const char* NEW_VERSION_TITLE = "发现新版本";
inline constexpr const char* UPDATE_START_TITLE = "开始升级";
inline constexpr const char* UPDATE_DONE_TITLE = "升级完成";
inline constexpr const char* UPDATE_DONE_TEXT = "即将重启以应用新版本";
inline constexpr const char* UPDATE_HINT_TITLE = "升级提示";
inline constexpr const char* UPDATE_NOT_DONE = "升级未执行（开发模式/下载失败），详见日志";
inline constexpr const char* CHECK_FAILED = "检查失败：";  // + error

// --- main window ---
inline constexpr const char* NOT_CONNECTED_HINT = "请先连接服务器";
inline constexpr const char* CHOOSER_TITLE = "选择平台";
inline constexpr const char* CHOOSE_LOGIN_PLATFORM = "选择要登录的平台";
inline constexpr const char* CHOOSE_LOGIN_SUB = "三平台均支持扫码登录";
inline constexpr const char* CHOOSE_RECORD_PLATFORM = "选择要录制的平台";
inline constexpr const char* CHOOSE_RECORD_SUB = "选择平台后自动打开发布页，手动操作一遍即可";

// --- start-up token check; updates that do not take effect ---
inline constexpr const char* TOKEN_KEPT_WARNING = "服务器暂时无法访问，保留已有连接：";  // + error
inline constexpr const char* NEW_VERSION_BEFORE = "发现新版本 v";  // + version
inline constexpr const char* NEW_VERSION_AFTER = "，开始自动升级";
inline constexpr const char* UPDATING_BEFORE = "正在升级到 v";  // + version
inline constexpr const char* UPDATING_AFTER = "…";
// Takes two versions: the one that was to be installed goes before `UPDATE_INEFFECTIVE_MIDDLE`,
// the one still running after it.
inline constexpr const char* UPDATE_INEFFECTIVE_BEFORE = "升级未生效：新版本 v";  // + version
inline constexpr const char* UPDATE_INEFFECTIVE_MIDDLE = " 启动后仍为 v";         // + running
inline constexpr const char* UPDATE_INEFFECTIVE_AFTER = "，已停止自动升级，可手动检查更新";

// --- built-in publisher: the step log a run reports ---
inline constexpr const char* STEP_LAUNCH = "启动浏览器（窗口已最小化，不会打扰你）";
inline constexpr const char* STEP_OPEN_PAGE = "打开发布页：";  // + first 60 characters
inline constexpr const char* STEP_CONFIRM_TAB = "确认进入发布图文…";
inline constexpr const char* STEP_IMAGE_PAGE_OPENED = "已打开图文发布页 URL";
// The opening bracket is in this literal and the closing one comes from `CLOSING_QUOTE`, as with
// the other step texts that end in an open bracket.
inline constexpr const char* STEP_TAB_CLICKED = "已点击「";  // + label + "」"
// With three images the pieces give "上传 3 张图片"; the spaces around the number come from the
// literals.
inline constexpr const char* STEP_UPLOAD_BEFORE = "上传 ";   // + number of images
inline constexpr const char* STEP_UPLOAD_AFTER = " 张图片";
inline constexpr const char* STEP_UPLOADED = "图片上传完成";
inline constexpr const char* STEP_TITLE_FILLED = "标题已填写";
inline constexpr const char* STEP_BODY_FILLED_BEFORE = "正文已填写（";  // + number of tags
inline constexpr const char* STEP_BODY_FILLED_AFTER = " 个话题）";
inline constexpr const char* STEP_BUTTON_FOUND = "找到发布按钮，点击发布";
inline constexpr const char* STEP_CONFIRM_DIALOG = "检测到发布确认弹窗，点击「";  // + text + "」"
inline constexpr const char* STEP_SUCCESS_TEXT = "检测到成功提示「";              // + text + "」"
inline constexpr const char* STEP_BLOCKING_TEXT = "检测到失败提示「";             // + text + "」"
// The cut is at 80 characters here, not the 60 used for the other addresses in this log.
inline constexpr const char* STEP_URL_LEFT = "URL 已跳转：";  // + first 80 characters
inline constexpr const char* STEP_STAYED =
    "点击后停留原地且未跳转，疑似未真正发布（可能存入草稿或需人工确认），判定失败";
// For the second attempt the line begins "第 2 次点击发布异常：", followed by the error.
inline constexpr const char* STEP_ATTEMPT_FAILED_BEFORE = "第 ";               // + attempt
inline constexpr const char* STEP_ATTEMPT_FAILED_AFTER = " 次点击发布异常：";  // + error
inline constexpr const char* STEP_RECOVERY = "尝试从内容管理页抓取最新笔记链接…";
inline constexpr const char* STEP_RECOVERED = "已抓到最新笔记链接：";      // + first 60 characters
inline constexpr const char* STEP_RECOVERY_FAILED = "抓取笔记链接失败：";  // + error
inline constexpr const char* CLOSING_QUOTE = "」";

// --- account login: progress and the bound on the whole login ---
inline constexpr const char* LOGIN_DONE_BEFORE = "账号「";  // + nickname
// Brings its own closing bracket, so `CLOSING_QUOTE` must not be added after the nickname.
inline constexpr const char* LOGIN_DONE_AFTER = "」绑定成功";
// Bounds the whole login at five minutes, so it is a different text from the three-minute
// `LOGIN_TIMEOUT` for the scan.
inline constexpr const char* LOGIN_JOB_TIMED_OUT =
    "登录超时（5分钟未完成），已关闭浏览器，请重新尝试";

}  // namespace pelivo::test::texts

// --- competitor scraper ---
namespace pelivo::test::texts {
// The namespace is opened a second time, so these names share one scope with those above and must
// not repeat any of them.
inline constexpr const char* SCRAPE_OPENING = "正在打开对手主页…";
inline constexpr const char* SCRAPE_FOUND_BEFORE = "抓取到 ";  // + count
inline constexpr const char* SCRAPE_FOUND_AFTER = " 篇笔记";
inline constexpr const char* SCRAPE_NO_SESSION =
    "本机未登录任何小红书账号，无法抓取对手笔记（请先在管家中扫码登录）";
inline constexpr const char* SCRAPE_LOST_LOGIN =
    "登录态失效，请在助手中重新扫码登录该账号（登录后会自动同步个人主页登录态）";
inline constexpr const char* SCRAPE_NOTHING_FOUND = "未抓取到笔记（页面结构可能已变化）";
inline constexpr const char* SCRAPE_REPORT_FAILED = "上报失败：";  // + error
// --- image recognition ---
inline constexpr const char* VISION_NOT_LOGGED_IN = "本机未登录小红书账号，无法下载图片识别";
inline constexpr const char* VISION_UNEXPECTED = "识别异常：";  // + error
inline constexpr const char* VISION_NO_IMAGES = "任务无图片";
// A complete message, unlike `DOWNLOAD_FAILED`, which begins with the same words but continues
// with a colon and a detail.
inline constexpr const char* VISION_DOWNLOAD_FAILED = "图片下载失败（浏览器抓取被拒）";
inline constexpr const char* VISION_FAILED = "识别失败";
inline constexpr const char* VISION_NO_API_KEY =
    "未配置视觉模型 API Key（请在服务器后台 AI 配置中填写）";
inline constexpr const char* VISION_REQUEST_FAILED = "请求失败：";    // + error
inline constexpr const char* VISION_PARSE_FAILED = "解析响应失败：";  // + error
inline constexpr const char* VISION_EMPTY_ANSWER = "视觉识别无返回";
// The compiler joins the two literals without a separator. The `\n` that ends the first is what
// puts point 4 on its own line; the text itself ends without a line break.
inline constexpr const char* VISION_DEFAULT_INSTRUCTION =
    "请分析这张小红书笔记图片，输出结构化内容：\n1. 画面风格总结\n2. 配色方案\n3. 构图规律\n"
    "4. 反向英文绘画提示词(prompt)\n5. 若图中有金句请原文摘录";

}  // namespace pelivo::test::texts
