#pragma once

#include "Models/CaptureKind.h"
#include "Platform/Log.h"
#include "Services/Upload/HttpTransport.h"
#include "Services/Upload/LinkPasteboard.h"
#include "Services/Upload/UploadProvider.h"
#include "Services/Upload/UploadSettings.h"

#include <QImage>

#include <memory>
#include <optional>

namespace pelvane {

// Puts a capture or a saved file into the configured bucket under a random key and copies its link.
// The uploads block until the store has answered: on the GUI thread the transport keeps its events flowing,
// and on a worker thread the link is handed to the GUI thread for the clipboard. They throw AppError, or the
// provider's errors unchanged, and leave the pasteboard alone on failure.
class UploadService {
public:
    // The application's: its settings, the system clipboard and the network.
    UploadService();
    UploadService(UploadSettings& settings, LinkPasteboard& pasteboard, std::shared_ptr<HttpTransport> transport);

    UploadResult upload(const QImage& image);
    UploadResult upload(const QUrl& fileAt, CaptureKind kind);

    // The provider the settings describe, or nothing when the configuration is incomplete.
    static std::unique_ptr<UploadProvider> makeProvider(UploadSettings& settings,
                                                        std::shared_ptr<HttpTransport> transport);
    static std::unique_ptr<UploadProvider> makeProvider(AppSettings& settings);
    // `length` letters and digits drawn uniformly from the system's secure random source.
    static QString randomSlug(int length);
    static std::optional<QByteArray> pngData(const QImage& image);
    // The MIME type an upload of this file and kind is sent with.
    static QString contentType(const QString& filePath, CaptureKind kind);

    static constexpr const char* r2EndpointSuffix = ".r2.cloudflarestorage.com";

private:
    std::unique_ptr<UploadProvider> checkedProvider();
    void copyLink(const UploadResult& result);

    std::unique_ptr<AppSettingsUploadSettings> ownSettings_;
    std::unique_ptr<SystemLinkPasteboard> ownPasteboard_;
    UploadSettings& settings_;
    LinkPasteboard& pasteboard_;
    std::shared_ptr<HttpTransport> transport_;
    Log log_;
};

}  // namespace pelvane
