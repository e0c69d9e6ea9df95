// The header compiles on its own.
#include "zorvcacheclient/data_collector.h"
