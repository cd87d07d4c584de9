#include "frame/stages_not_built.h"


#include "platform/platform.h"

