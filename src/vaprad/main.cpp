// Entry point of the sync daemon: vaprad [LOG_FILE], with HOME and USER of the user it
// serves in its environment. Everything else lives in the other files of this folder.
#include "vaprad.h"

int main(int argc, char **argv) { Vaprad_Main(argc, argv); }
