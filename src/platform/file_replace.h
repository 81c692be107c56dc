// shim
#pragma once
#include "platform/file_io.h"
