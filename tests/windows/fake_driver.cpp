// A stand-in for the browser driver on Windows (node cannot run under Wine
// here). It greets like the real one, answers every call, and writes what
// reached it (its own arguments, then every message) as UTF-8 JSON lines to
// record.jsonl beside itself, for the tests to compare. With the argument
// `deaf` it never reads its input: only the program's job can end it.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/path_text.h"

using Json = nlohmann::ordered_json;
using pelivo::common::wide_to_utf8;

namespace {

std::ofstream g_record;

void record(const Json& line) {
    g_record << line.dump() << "\n";
    g_record.flush();
}

void send(const Json& message) {
    const std::string body = message.dump();
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&length), 4);
    frame += body;
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), frame.data(), static_cast<DWORD>(frame.size()),
                &written, nullptr);
}

void greet(const Json& id) {
    send({{"guid", ""},
          {"method", "__create__"},
          {"params",
           {{"type", "BrowserType"},
            {"guid", "browser-type@1"},
            {"initializer", {{"name", "chromium"}, {"executablePath", ""}}}}}});
    send({{"guid", ""},
          {"method", "__create__"},
          {"params",
           {{"type", "Playwright"},
            {"guid", "Playwright"},
            {"initializer", {{"chromium", {{"guid", "browser-type@1"}}}}}}}});
    // A file input the tests upload to.
    send({{"guid", ""},
          {"method", "__create__"},
          {"params",
           {{"type", "ElementHandle"}, {"guid", "handle@1"}, {"initializer", {{"preview", ""}}}}}});
    send({{"id", id}, {"result", {{"playwright", {{"guid", "Playwright"}}}}}});
}

bool read_exactly(HANDLE in, char* data, DWORD size) {
    while (size > 0) {
        DWORD got = 0;
        if (!::ReadFile(in, data, size, &got, nullptr) || got == 0) {
            return false;
        }
        data += got;
        size -= got;
    }
    return true;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    Json arguments = Json::array();
    bool deaf = false;
    for (int i = 0; i < count; ++i) {
        arguments.push_back(wide_to_utf8(argv[i]));
        deaf = deaf || std::wstring(argv[i]) == L"deaf";
    }
    ::LocalFree(argv);

    std::wstring self(MAX_PATH * 4, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    g_record.open(std::filesystem::path(self).parent_path() / "record.jsonl", std::ios::app);
    record({{"argv", arguments}, {"pid", ::GetCurrentProcessId()}});

    if (deaf) {
        ::Sleep(INFINITE);
    }
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        std::uint32_t length = 0;
        if (!read_exactly(in, reinterpret_cast<char*>(&length), 4)) {
            return 0;
        }
        std::string body(length, '\0');
        if (!read_exactly(in, body.data(), length)) {
            return 0;
        }
        const Json message = Json::parse(body);
        record(message);
        const std::string method = message.value("method", "");
        if (method == "initialize") {
            greet(message["id"]);
        } else if (method == "launchPersistentContext") {
            send(
                {{"id", message["id"]},
                 {"error",
                  {{"error",
                    {{"message", "fake driver: no browser"}, {"name", "Error"}, {"stack", ""}}}}}});
        } else if (message.contains("id")) {
            send({{"id", message["id"]}, {"result", Json::object()}});
        }
    }
}
