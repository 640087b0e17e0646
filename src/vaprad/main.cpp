// Entry point of the sync daemon: vaprad [LOG_FILE], with HOME and USER of the user it
// serves in its environment. Everything else lives in the other files of this folder.
#include <malloc.h>

#include "vaprad.h"

int main(int argc, char **argv)
{
    // The threads mostly wait on the network: an allocation arena per thread bought nothing
    // but about 3 MiB of resident memory at 20,000 files. Set before any thread starts.
    mallopt(M_ARENA_MAX, 2);
    Vaprad_Main(argc, argv);
}
