// The header compiles on its own.
#include "zorvcacheclient/file.h"
