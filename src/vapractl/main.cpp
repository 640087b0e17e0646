// vapractl: command-line control of the users' sync daemons (see vapractl.cpp).
#include "vapractl.h"

int main(int argc, char **argv) { return VapraCtl_Run(argc, argv) & 0xff; }
