#pragma once
// The temporaries of the platform are the file floor's.
#include "platform/files/floor.h"
