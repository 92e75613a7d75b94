#pragma once
// What the test programs' precompiled header adds to cmake/pch.hpp and
// cmake/pch_libraries.hpp: GoogleTest and the Beast of the test servers, one
// "#include <...>" a line.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
