// The control tool's command dispatch, apart from main() so tests can link it.
#ifndef VAPRACTL_H
#define VAPRACTL_H

// Runs one command line of vapractl; the result's low eight bits are the exit status.
int VapraCtl_Run(int argc, char **argv);

#endif
