#pragma once
// Precompiled for every test executable: the tree's shared header, the test
// framework, and the few headers of ours and of the test helpers that nearly
// every test file includes (the error type and its matchers, JSON, the
// environment, the database, cancellation).
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/env/env.h"
#include "platform/runtime/cancellation.h"
#include "store/db/db.h"
#include "result_matchers.h"
#include "test_env.h"
#include "test_support.h"
