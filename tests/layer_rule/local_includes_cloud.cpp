// Built with the local side's view of the tree, this includes a header of the cloud side, a
// layer the local side may not use: the build must fail for want of that header.
#include "localfsm.h"
#include "vapra_fsm.h"

int LayerRuleUpward() { return 0; }
