// Built with the local side's view of the tree: a header of its own layer and one below it
// are found. The control for local_includes_cloud.cpp, which must not build.
#include "localfsm.h"
#include "vapra_util.h"

int LayerRuleControl() { return kErrInvalid; }
