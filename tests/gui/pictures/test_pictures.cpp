// The pictures of the forms: every one the forms ask for exists, parses and renders at any scale.
#include "service/JpegImage.h"
#include "ui/Pictures.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

struct Picture
{
    const char* name;
    QSize size;
};

// The names and the sizes the panel and the login dialog show them at.
const Picture kPictures[] = {
    {"main_bg.svg", {837, 330}},        {"main_block.svg", {249, 190}},
    {"photo_frame.svg", {108, 108}},    {"btn_welcome.svg", {96, 66}},
    {"btn_evl.svg", {96, 66}},          {"btn_pause.svg", {96, 66}},
    {"btn_resume.svg", {96, 66}},       {"btn_notice.svg", {96, 66}},
    {"btn_welcome_big.svg", {109, 80}}, {"btn_evl_big.svg", {109, 80}},
    {"btn_pause_big.svg", {109, 80}},   {"btn_resume_big.svg", {109, 80}},
    {"btn_notice_big.svg", {109, 80}},  {"close.svg", {23, 23}},
    {"close_hover.svg", {23, 23}},      {"min.svg", {23, 23}},
    {"min_hover.svg", {23, 23}},        {"app_icon.svg", {48, 48}},
    {"login_banner.svg", {401, 105}},   {"login_user.svg", {33, 33}},
    {"login_psw.svg", {33, 33}},
};

int opaquePixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0;
    return count;
}

TEST(Pictures, EveryPictureRendersAtEveryScale)
{
    for (const Picture& picture : kPictures) {
        for (const qreal dpr : {1.0, 1.25, 2.0}) {
            SCOPED_TRACE(std::string(picture.name) + " @" + std::to_string(dpr));
            const QPixmap pixmap = Pictures::pixmap(QLatin1String(picture.name), picture.size, dpr);
            ASSERT_FALSE(pixmap.isNull());
            EXPECT_EQ(pixmap.devicePixelRatio(), dpr);
            EXPECT_EQ(pixmap.size(), (QSizeF(picture.size) * dpr).toSize());
            EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), picture.size);
            // A picture that parsed but drew nothing would be as bad as a missing one.
            EXPECT_GT(opaquePixels(pixmap.toImage()), pixmap.width() * pixmap.height() / 10);
        }
    }
}

TEST(Pictures, NamesWithoutSuffixAndUnknownNames)
{
    const QPixmap bare = Pictures::pixmap(QStringLiteral("btn_welcome"), QSize(96, 66), 1.0);
    EXPECT_FALSE(bare.isNull());
    EXPECT_EQ(bare.toImage(), Pictures::pixmap(QStringLiteral("btn_welcome.svg"), QSize(96, 66), 1.0).toImage());
    EXPECT_TRUE(Pictures::pixmap(QStringLiteral("no_such_picture.svg"), QSize(10, 10), 1.0).isNull());
    EXPECT_TRUE(Pictures::pixmap(QStringLiteral("btn_welcome.svg"), QSize(), 1.0).isNull());
    EXPECT_TRUE(Pictures::pixmap(QStringLiteral("btn_welcome.svg"), QSize(96, 66), 0.0).isNull());
}

TEST(Pictures, RenderedAheadOnAThreadTheSameAsOnTheGuiThread)
{
    // The banner: the login dialog's first and largest picture.
    const QString name = QStringLiteral("login_banner.svg");
    const QSize banner(401, 105);
    const qreal dpr = 1.75;
    Pictures::Prerender prerender({{name, banner}, {QStringLiteral("no_such_picture.svg"), banner}}, dpr);
    const std::optional<QImage> ahead = prerender.take(name, banner, dpr);
    ASSERT_TRUE(ahead);
    EXPECT_FALSE(prerender.take(name, banner, dpr)) << "taken once";
    EXPECT_FALSE(prerender.take(name, banner, 1.0)) << "another ratio was not asked for";
    ASSERT_TRUE(prerender.take(QStringLiteral("no_such_picture.svg"), banner, dpr));

    EXPECT_EQ(QSize(702, 184), ahead->size());
    EXPECT_EQ(dpr, ahead->devicePixelRatio());
    // Taken above, so this one renders on this thread.
    const QImage here = Pictures::pixmap(name, banner, dpr).toImage();
    // A pixmap of an opaque render comes back without its alpha channel; the pixels are the same.
    EXPECT_EQ(here.convertToFormat(ahead->format()), *ahead);
}

TEST(Pictures, NoPictureDrawsTextWithAFont)
{
    // A text in a picture loads its face when drawn: the buttons' bold words alone cost the
    // terminal the bold CJK face. scripts/outline-picture-texts turns them into outlines.
    const QRegularExpression element(QStringLiteral("<text\\b"));
    const QRegularExpression comment(QStringLiteral("<!--.*?-->"), QRegularExpression::DotMatchesEverythingOption);
    for (const Picture& picture : kPictures) {
        SCOPED_TRACE(picture.name);
        QFile file(QStringLiteral(":/pictures/") + QLatin1String(picture.name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString drawn = QString::fromUtf8(file.readAll()).remove(comment);
        EXPECT_FALSE(drawn.contains(element)) << "run scripts/outline-picture-texts";
    }
}

TEST(Pictures, AppIconHasTheTraySizes)
{
    const QIcon icon = Pictures::appIcon();
    ASSERT_FALSE(icon.isNull());
    for (const int side : {16, 22, 24, 32, 48})
        EXPECT_TRUE(icon.availableSizes().contains(QSize(side, side))) << side;
}

TEST(Pictures, PlaceholderPhotoIsASquareJpegForLibjpeg)
{
    const QByteArray jpeg = Pictures::placeholderPhotoJpeg();
    ASSERT_TRUE(JpegImage::hasValidHeader(jpeg));
    const QImage photo = JpegImage::decode(jpeg);
    ASSERT_FALSE(photo.isNull());
    EXPECT_EQ(photo.width(), photo.height());
    EXPECT_GE(photo.width(), 100);
}

} // namespace
