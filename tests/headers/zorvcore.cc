// The header compiles on its own.
#include "zorvcore/zorvcore.h"
