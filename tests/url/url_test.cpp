#include <gtest/gtest.h>
#include "shell/url.h"
