// Stands in for the UCRT's corecrt_terminate.h, which the standard library's
// filesystem source includes for terminate().
#pragma once
#include <eh.h>
