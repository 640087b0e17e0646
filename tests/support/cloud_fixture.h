// Base fixture of the test programs that talk to the local test cloud: curl and the cloud's
// deployment settings once per suite, and before each test a running cloud and no error
// text left over from the test before. A program derives its own suite from it:
//
//   class Session : public testcloud::CloudTest {};
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "host.h"
#include "testcloud.h"
#include "vapra_api.h"

namespace testcloud {

class CloudTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        UseDeployConf();
        Deploy_Reload();
    }
    void SetUp() override
    {
        ASSERT_TRUE(Available()) << "the test cloud is not running";
        g_str_errnomsg = "";
    }
};

}  // namespace testcloud
