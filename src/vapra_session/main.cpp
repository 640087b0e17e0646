// vapra_session: a test and quick-start tool, not part of the product. Opens a NAS login
// session for a user and prints its id, so the management page can be used (and tested)
// without the NAS's own login. Runs as root; the id is a
// secret of whoever asked for it and goes to standard output only.
//   vapra_session USER [SECONDS]     (default 86400; a negative value makes an expired one)
#include "host.h"
#include "vapra_errors.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "Usage: %s USER [SECONDS]\n", argc > 0 ? argv[0] : "vapra_session");
        return 2;
    }
    long long llSeconds = 86400;
    if (argc == 3) {
        char *pszEnd = nullptr;
        errno = 0;
        llSeconds = strtoll(argv[2], &pszEnd, 10);
        if (errno != 0 || pszEnd == argv[2] || *pszEnd != '\0') {
            fprintf(stderr, "%s: SECONDS must be a whole number\n", argv[0]);
            return 2;
        }
    }
    std::string strSid;
    int iRet = Host_Session_Open(argv[1], llSeconds, strSid);
    if (iRet != 0) {
        fprintf(stderr, "%s: cannot open a session for %s: %s\n", argv[0], argv[1],
                iRet == kErrInvalid ? "no such user" : strerror(-iRet));
        return 1;
    }
    printf("%s\n", strSid.c_str());
    return 0;
}
