/* A stand-in for Windows' schtasks.exe under Wine, whose own schtasks drops a
 * task's triggers and cannot run a task. It keeps the task definitions it is
 * given as they are, in the folder "tasks" beside itself, where the tests read
 * them, and runs a task as Task Scheduler does: the Exec action's Command,
 * environment strings expanded, started in its WorkingDirectory with no
 * handles inherited and no console, so that the program has no standard error.
 *
 * As Task Scheduler does for a user who is not an administrator, it takes a
 * task whose UserIds name the caller only: by the SID (DAYWALL_STAND_IN_SID,
 * which the stand-in whoami gives too) or by the name the session has now,
 * USERDOMAIN\USERNAME; a name from before a rename maps to no account.
 *
 *   schtasks /Create /XML FILE /TN NAME [/F]
 *   schtasks /Run /TN NAME      DAYWALL_STAND_IN_WAIT set: waits for the run
 *                               and exits with its exit status (tests only);
 *                               DAYWALL_STAND_IN_NO_RUN set: says the task
 *                               started and starts nothing, as where Windows
 *                               blocks the program (tests only)
 *   schtasks /End /TN NAME
 *   schtasks /Delete /TN NAME [/F]
 *
 * Cross-built with MinGW-w64: x86_64-w64-mingw32-gcc -municode. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static wchar_t folder[MAX_PATH];

static int fail(const wchar_t *message) {
    fwprintf(stderr, L"ERROR: %ls\n", message);
    return 1;
}

/* The file of a task, or of what is known of its run (suffix ".pid"). */
static void task_file(wchar_t *path, const wchar_t *name, const wchar_t *suffix) {
    while (*name == L'\\') ++name;
    swprintf(path, MAX_PATH, L"%ls\\%ls%ls", folder, name, suffix);
}

static char *read_all(const wchar_t *path) {
    FILE *file = _wfopen(path, L"rb");
    if (!file) return NULL;
    static char text[1 << 20];
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = 0;
    return text;
}

/* The text of the first <tag> element, its five predefined entities
 * replaced, as UTF-16; empty where there is none. */
static void element_text(const char *xml, const char *tag, wchar_t *out, int size) {
    char open[64], close[64], text[4096];
    snprintf(open, sizeof open, "<%s>", tag);
    snprintf(close, sizeof close, "</%s>", tag);
    out[0] = 0;
    const char *start = strstr(xml, open), *end;
    if (!start || !(end = strstr(start += strlen(open), close))) return;
    static const char *entities[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                        {"&apos;", "'"}};
    size_t n = 0;
    while (start < end && n < sizeof text - 1) {
        size_t i;
        for (i = 0; i < 5 && strncmp(start, entities[i][0], strlen(entities[i][0])) != 0; ++i) {}
        if (i < 5) {
            text[n++] = entities[i][1][0];
            start += strlen(entities[i][0]);
        } else {
            text[n++] = *start++;
        }
    }
    text[n] = 0;
    wchar_t raw[4096];
    MultiByteToWideChar(CP_UTF8, 0, text, -1, raw, 4096);
    ExpandEnvironmentStringsW(raw, out, size);
}

/* Whether each UserId of the definition names the caller. */
static int names_the_caller(const char *xml) {
    const wchar_t *sid = _wgetenv(L"DAYWALL_STAND_IN_SID"), *domain = _wgetenv(L"USERDOMAIN"),
                  *user = _wgetenv(L"USERNAME");
    wchar_t account[1024], named[4096];
    swprintf(account, 1024, L"%ls\\%ls", domain ? domain : L"", user ? user : L"");
    for (const char *at = strstr(xml, "<UserId>"); at; at = strstr(at + 1, "<UserId>")) {
        element_text(at, "UserId", named, 4096);
        if (!(sid && !_wcsicmp(named, sid)) && _wcsicmp(named, account)) return 0;
    }
    return 1;
}

/* When a process started, as a number: with its id, it names one run. */
static unsigned long long started_at(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (unsigned long long)created.dwHighDateTime << 32 | created.dwLowDateTime;
}

static int run(const wchar_t *name) {
    wchar_t path[MAX_PATH], command[4096], directory[4096], line[4200];
    task_file(path, name, L"");
    const char *xml = read_all(path);
    if (!xml) return fail(L"The system cannot find the file specified.");
    if (_wgetenv(L"DAYWALL_STAND_IN_NO_RUN")) {
        wprintf(L"SUCCESS: Attempted to run the scheduled task \"%ls\".\n", name);
        return 0;
    }
    element_text(xml, "Command", command, 4096);
    element_text(xml, "WorkingDirectory", directory, 4096);
    swprintf(line, 4200, L"\"%ls\"", command);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(command, line, NULL, NULL, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, NULL,
                        directory[0] ? directory : NULL, &startup, &process))
        return fail(L"The task could not be started.");
    task_file(path, name, L".pid");
    FILE *pid = _wfopen(path, L"w");
    if (pid) {
        fprintf(pid, "%lu %llu\n", process.dwProcessId, started_at(process.hProcess));
        fclose(pid);
    }
    wprintf(L"SUCCESS: Attempted to run the scheduled task \"%ls\".\n", name);
    DWORD status = 0;
    if (_wgetenv(L"DAYWALL_STAND_IN_WAIT")) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
    }
    return (int)status;
}

/* Ends the task's last run if it is still going, and returns, as Task
 * Scheduler does, without waiting for it to be gone. */
static int end(const wchar_t *name) {
    wchar_t path[MAX_PATH];
    task_file(path, name, L"");
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
        return fail(L"The system cannot find the file specified.");
    task_file(path, name, L".pid");
    const char *known = read_all(path);
    unsigned long pid = 0;
    unsigned long long started = 0;
    if (!known || sscanf(known, "%lu %llu", &pid, &started) != 2 || !started)
        return fail(L"The scheduled task is not running.");
    /* Wine gives a process id again to another process, and soon (after some
     * hundreds of process and thread starts): a run that has ended must not
     * be mistaken for whatever holds its id now. Task Scheduler ends only the
     * run it started, whose start time is still the one kept. */
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    DWORD status = 0;
    if (!process || started_at(process) != started || !GetExitCodeProcess(process, &status) ||
        status != STILL_ACTIVE) {
        if (process) CloseHandle(process);
        _wremove(path);
        return fail(L"The scheduled task is not running.");
    }
    TerminateProcess(process, 1);
    CloseHandle(process);
    _wremove(path);
    wprintf(L"SUCCESS: The scheduled task \"%ls\" has been terminated successfully.\n", name);
    return 0;
}

int wmain(int argc, wchar_t **argv) {
    const wchar_t *verb = argc > 1 ? argv[1] : L"", *xml = NULL, *name = NULL;
    int force = 0;
    for (int i = 2; i < argc; ++i) {
        if (!_wcsicmp(argv[i], L"/XML") && i + 1 < argc) xml = argv[++i];
        else if (!_wcsicmp(argv[i], L"/TN") && i + 1 < argc) name = argv[++i];
        else if (!_wcsicmp(argv[i], L"/F")) force = 1;
        else return fail(L"Invalid argument/option.");
    }
    if (!name) return fail(L"Invalid syntax. Mandatory option '/TN' is missing.");

    GetModuleFileNameW(NULL, folder, MAX_PATH);
    wcscpy(wcsrchr(folder, L'\\'), L"\\tasks");
    CreateDirectoryW(folder, NULL);
    wchar_t path[MAX_PATH];
    task_file(path, name, L"");

    if (!_wcsicmp(verb, L"/Create")) {
        if (!xml) return fail(L"Invalid syntax.");
        const char *definition = read_all(xml);
        if (!definition) return fail(L"The system cannot find the file specified.");
        if (!names_the_caller(definition)) return fail(L"No mapping between account names and security IDs was done.");
        if (!CopyFileW(xml, path, !force)) return fail(L"Cannot create a file when that file already exists.");
        wprintf(L"SUCCESS: The scheduled task \"%ls\" has successfully been created.\n", name);
        return 0;
    }
    if (!_wcsicmp(verb, L"/Run")) return run(name);
    if (!_wcsicmp(verb, L"/End")) return end(name);
    if (!_wcsicmp(verb, L"/Delete")) {
        if (!DeleteFileW(path)) return fail(L"The system cannot find the file specified.");
        task_file(path, name, L".pid");
        DeleteFileW(path);
        wprintf(L"SUCCESS: The scheduled task \"%ls\" was successfully deleted.\n", name);
        return 0;
    }
    return fail(L"Invalid argument/option.");
}
