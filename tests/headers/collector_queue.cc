// The header compiles on its own.
#include "zorvcacheclient/collector_queue.h"
