// A stand-in program for the Windows tests. Copied under the name
// "powershell.exe" it plays PowerShell for the hardening runner: it checks
// that it got exactly the four expected arguments and an empty standard
// input, then answers as the files beside it say. Under any other name it
// just runs (for the process scan) until it is ended or a minute has passed.
//
// Files beside the stand-in, all optional: "expected" (the script it must
// receive), "stdout" and "stderr" (bytes to write), "exit" (exit code),
// "mode" ("flood": a megabyte on standard error, then one on standard output;
// "hang": start another copy, note its process id in "child", never end).
// It writes "ran" when it starts and "got" with the script it received.
//
// Under another name with the one argument "--pool" it plays a worker pool:
// it starts one copy of itself (the worker, same program, no arguments),
// notes the worker's process id in "worker" beside it, then runs on.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring folder_of(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::string read_file(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::wstring& path, const std::string& bytes) {
    std::ofstream(std::filesystem::path(path), std::ios::binary | std::ios::trunc) << bytes;
}

std::string utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

void write_to(DWORD which, const std::string& bytes) {
    const HANDLE h = ::GetStdHandle(which);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                         nullptr)) {
            return;
        }
        done += n;
    }
}

int fail(const std::string& why) {
    write_to(STD_ERROR_HANDLE, why + "\n");
    return 1;
}

bool named_powershell(const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    for (auto& c : name)
        c = static_cast<wchar_t>(::towlower(c));
    return name == L"powershell.exe";
}

int play_powershell(int argc, wchar_t** argv, const std::wstring& dir) {
    write_file(dir + L"ran", "1");
    if (argc != 5 || std::wstring(argv[1]) != L"-NoProfile" ||
        std::wstring(argv[2]) != L"-NonInteractive" || std::wstring(argv[3]) != L"-Command") {
        return fail("bad arguments");
    }
    const std::string script = utf8(argv[4]);
    write_file(dir + L"got", script);
    if (script != read_file(dir + L"expected")) return fail("script differs");
    char byte;
    DWORD n = 0;
    if (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr) && n != 0)
        return fail("input not empty");

    const std::string mode = read_file(dir + L"mode");
    if (mode == "flood") {
        write_to(STD_ERROR_HANDLE, std::string(1 << 20, 'e'));
        write_to(STD_OUTPUT_HANDLE, std::string(1 << 20, 'o'));
        return 0;
    }
    if (mode == "hang") {
        // A copy under another name only runs; it must not outlive the time limit.
        const std::wstring copy = dir + L"grandchild.exe";
        ::CopyFileW(own_path().c_str(), copy.c_str(), FALSE);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::wstring command = L"\"" + copy + L"\"";
        if (!::CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &si, &pi)) {
            return fail("cannot start the grandchild");
        }
        write_file(dir + L"child", std::to_string(pi.dwProcessId));
        ::Sleep(INFINITE);
    }
    write_to(STD_OUTPUT_HANDLE, read_file(dir + L"stdout"));
    write_to(STD_ERROR_HANDLE, read_file(dir + L"stderr"));
    const std::string code = read_file(dir + L"exit");
    return code.empty() ? 0 : std::stoi(code);
}

}  // namespace

// The file appears whole: written aside, then renamed over.
void publish(const std::wstring& path, const std::string& bytes) {
    write_file(path + L".part", bytes);
    ::MoveFileExW((path + L".part").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int play_pool(const std::wstring& self) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring command = L"\"" + self + L"\"";
    if (!::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &si, &pi)) {
        return fail("cannot start the worker");
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    publish(folder_of(self) + L"worker", std::to_string(pi.dwProcessId));
    ::Sleep(60'000);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring self = own_path();
    if (named_powershell(self)) return play_powershell(argc, argv, folder_of(self));
    if (argc == 2 && std::wstring(argv[1]) == L"--pool") return play_pool(self);
    ::Sleep(60'000);
    return 0;
}
