// How a checked listing page reaches the caller's lists (listing_entries.h).
#include "http/listing_entries.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace vrel::http {
namespace {

apr_status_t forgetListedPage(void *page) noexcept {
    delete static_cast<ListedPage *>(page);
    return APR_SUCCESS;
}

aos_string_t seamText(std::string_view text) {
    if (text.empty()) return {0, nullptr};
    return {static_cast<int>(text.size()), const_cast<char *>(text.data())};
}

}  // namespace

aos_pool_t *pagePool(aos_pool_t *requestPool, oss_list_object_params_t *params) {
    char key[48];
    std::snprintf(key, sizeof key, "vrel-listing-page-%p", static_cast<void *>(params));
    void *previous = nullptr;
    apr_pool_userdata_get(&previous, key, requestPool);
    if (previous) {
        apr_pool_destroy(static_cast<aos_pool_t *>(previous));
        aos_list_init(&params->object_list);
        aos_list_init(&params->common_prefix_list);
    }
    aos_pool_t *page = nullptr;
    if (apr_pool_create(&page, requestPool) != APR_SUCCESS) return nullptr;
    apr_pool_userdata_set(page, key, apr_pool_cleanup_null, requestPool);
    return page;
}

bool listEntries(aos_pool_t *pool, std::unique_ptr<ListedPage> listed, oss_list_object_params_t *params) {
    ListedPage *owned = listed.release();
    apr_pool_cleanup_register(pool, owned, forgetListedPage, apr_pool_cleanup_null);
    const int fields = params->fields;
    const std::vector<ListedObject> &objects = owned->page.objects;
    const std::vector<std::string_view> &prefixes =
        params->delimiter.data == nullptr || params->delimiter.len <= 0 ? std::vector<std::string_view>() : owned->page.commonPrefixes;
    auto *entries = static_cast<oss_list_object_content_t *>(
        apr_palloc(pool, objects.size() * sizeof(oss_list_object_content_t) + 1));
    auto *rolled = static_cast<oss_list_object_common_prefix_t *>(
        apr_palloc(pool, prefixes.size() * sizeof(oss_list_object_common_prefix_t) + 1));
    if (!entries || !rolled) return false;
    for (size_t i = 0; i < objects.size(); ++i) {
        const ListedObject &obj = objects[i];
        oss_list_object_content_t &c = entries[i];
        c.key = (fields & OSS_LIST_KEY) ? seamText(obj.key) : seamText({});
        c.last_modified = (fields & OSS_LIST_LAST_MODIFIED) ? seamText(obj.lastModified) : seamText({});
        c.owner_display_name = (fields & OSS_LIST_OWNER) ? seamText(obj.ownerName) : seamText({});
        c.size = obj.size;
        aos_list_add_tail(&c.node, &params->object_list);
    }
    for (size_t i = 0; i < prefixes.size(); ++i) {
        rolled[i].prefix = seamText(prefixes[i]);
        aos_list_add_tail(&rolled[i].node, &params->common_prefix_list);
    }
    return true;
}

unsigned listedTexts(int fields) {
    unsigned texts = 0;
    if (fields & OSS_LIST_LAST_MODIFIED) texts |= kListedLastModified;
    if (fields & OSS_LIST_OWNER) texts |= kListedOwnerName;
    return texts;
}

}  // namespace vrel::http
