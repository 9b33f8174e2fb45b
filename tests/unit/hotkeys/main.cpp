#include <QCoreApplication>
#include <gtest/gtest.h>

// A plain QCoreApplication: queued signals need an event loop, and no window system is there.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
