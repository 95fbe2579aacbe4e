#pragma once

#include "platform/messageboxes.h"

#include "workdir.h"

// What every window test runs in: a working folder with the shipped data,
// and message boxes recorded instead of shown.
struct Sandbox
{
    WorkDir dir;
    platform::RecordingMessageBoxes boxes;
};
