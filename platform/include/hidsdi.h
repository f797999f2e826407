// Stand-in for hidsdi.h: what an application above the filter sees of HID.
#pragma once

#include "hidclass.h"
#include "hidpi.h"
