#pragma once
// Precompiled for every test executable: the tree's shared header and the
// test framework, which every test file includes.
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
