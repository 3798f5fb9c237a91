#pragma once
// The record codec: descriptors, reading and writing, ids and time stamps.

#include "core/codec/describe.hpp"
#include "core/codec/read.hpp"
#include "core/codec/read_error.hpp"
#include "core/codec/timestamp.hpp"
#include "core/codec/uuid.hpp"
#include "core/codec/write.hpp"
