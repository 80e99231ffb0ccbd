/* A stand-in for Windows' whoami.exe under Wine, whose own whoami ignores
 * /user and prints the user's name alone. It answers what the install scripts
 * ask, in the form Windows documents:
 *
 *   whoami /user /fo csv /nh    "DOMAIN\user","S-1-5-21-..."
 *
 * the names as the session has them now (USERDOMAIN, USERNAME) and the
 * account's security identifier from DAYWALL_STAND_IN_SID, which, as on
 * Windows, a rename of the account or the computer does not change. The line
 * goes out in the console's code page, as Windows' own tools write it.
 *
 * Cross-built with MinGW-w64: x86_64-w64-mingw32-gcc -municode. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static int fail(const wchar_t *message) {
    fwprintf(stderr, L"ERROR: %ls\n", message);
    return 1;
}

int wmain(int argc, wchar_t **argv) {
    static const wchar_t *asked[] = {L"/user", L"/fo", L"csv", L"/nh"};
    if (argc != 5) return fail(L"Invalid argument/option.");
    for (int i = 0; i < 4; ++i)
        if (_wcsicmp(argv[i + 1], asked[i])) return fail(L"Invalid argument/option.");
    const wchar_t *sid = _wgetenv(L"DAYWALL_STAND_IN_SID"), *domain = _wgetenv(L"USERDOMAIN"),
                  *user = _wgetenv(L"USERNAME");
    if (!sid || !domain || !user) return fail(L"The user's security identifier is not known.");
    wchar_t line[2048];
    int length = swprintf(line, 2048, L"\"%ls\\%ls\",\"%ls\"\r\n", domain, user, sid);
    if (length < 0) return fail(L"The name is too long.");
    UINT codepage = GetConsoleOutputCP();
    char bytes[8192];
    int size = WideCharToMultiByte(codepage ? codepage : CP_OEMCP, 0, line, length, bytes, sizeof bytes, NULL, NULL);
    DWORD written = 0;
    if (size <= 0 || !WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, (DWORD)size, &written, NULL)) return 1;
    return 0;
}
