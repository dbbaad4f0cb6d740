#pragma once
#include "base/low/low.h"
