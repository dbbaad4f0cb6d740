#pragma once
// The module rules precompile <project>/cmake/pch.h for every target.
