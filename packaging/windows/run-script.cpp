// run-script.exe: runs install.cmd or uninstall.cmd of its own folder for
// daywall's .msi, and exits with the script's exit status.
//
//   run-script.exe install|uninstall shown|hidden
//
// Windows Installer starts a program of the package, not a script, and a
// console program that it starts opens a console window, also in a silent
// install. This windowed program starts the script in a cmd of its own: in a
// console window where the installer shows its dialogs ("shown": the script
// waits for a key at its end, so that its report can be read), and with no
// window at all where it is silent ("hidden"). The script is named relative to
// the folder, which is the working directory, so that no path, which is the
// user's text, reaches cmd's command line.
#include <windows.h>

#include <string>

namespace {

// A hidden run that takes longer than this is not coming back: it is ended,
// and the install fails rather than wait for ever. Each step of the scripts is
// bounded well within it (the first run is waited for 30 seconds).
constexpr DWORD hidden_bound_ms = 10 * 60 * 1000;

std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    return path.substr(0, path.rfind(L'\\'));
}

std::wstring system_folder() {
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(path, length);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int count = 0;
    LPWSTR *arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count != 3) return 1;
    const std::wstring script = arguments[1], window = arguments[2];
    LocalFree(arguments);
    if ((script != L"install" && script != L"uninstall") || (window != L"shown" && window != L"hidden")) return 1;
    const bool shown = window == L"shown";

    const std::wstring folder = own_folder(), system = system_folder();
    if (folder.empty() || system.empty()) return 1;
    const std::wstring cmd = system + L"\\cmd.exe";
    std::wstring command = L"\"" + cmd + L"\" /d /c .\\" + script + L".cmd /installer";
    if (shown) command += L" /pause";

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(cmd.c_str(), command.data(), nullptr, nullptr, FALSE,
                        shown ? CREATE_NEW_CONSOLE : CREATE_NO_WINDOW, nullptr, folder.c_str(), &startup, &process))
        return 1;
    CloseHandle(process.hThread);
    DWORD status = 1;
    if (WaitForSingleObject(process.hProcess, shown ? INFINITE : hidden_bound_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(process.hProcess, &status);
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
