#pragma once
// The retry of the relations that were postponed by their place in the
// mapped input. They are read again there in batches: the threads of a batch
// convert its relations and look up their node and way members, whose marks
// no longer change by then; the ordering thread takes them in document
// order, with the marks of the relations decided where they stood. Real ids,
// border, 15 processors, against one thread retrying: simple 0.177 -> 0.154
// s, complete 0.263 -> 0.239 s.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_log.hpp"
#include "clipping/element_reading.hpp"
#include "clipping/marks.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/replay_postponed.hpp"
#include "support/input_place.hpp"
#include "support/mapped_file.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// Reads a relation again where it stands in the mapped input, handing its
// records to decide(attributes, children).
template <class Decide>
class RelationRereading {
public:
    RelationRereading(const support::MappedFile& input, Decide decide) : input_(input), handler_{{}, decide} {}
    RelationRereading(const RelationRereading&) = delete;
    RelationRereading& operator=(const RelationRereading&) = delete;

    void operator()(const char* start) {
        if (!parser_) {
            tokenizer_.emplace(input_);
            parser_.emplace(handler_, *tokenizer_);
        }
        tokenizer_->move_to(start);
        parser_->read_construct();
    }

private:
    struct Handler : support::HandlerBase {
        Decide decide;
        void on_relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
            decide(attributes, children);
        }
    };

    const support::MappedFile& input_;
    Handler handler_;
    std::optional<reader::Tokenizer> tokenizer_;
    std::optional<reader::Parser<Handler, reader::Grammar::Fast>> parser_;
};

// decide_located(relation) decides a relation read ahead, declining it
// (false) when it must be read again; decide_records(attributes, children)
// decides one from its records.
template <class NodeMarks, class DecideLocated, class DecideRecords>
class RelationRetry {
public:
    RelationRetry(const MarkTables<NodeMarks>& tables, DecideLocated decide_located, DecideRecords decide_records,
                  const support::MappedFile* input, const Parallelism& parallelism)
        : tables_(tables), decide_located_(decide_located), decide_records_(decide_records), input_(input),
          threads_(parallelism.threads), batch_bytes_(BATCH_CHUNKS * parallelism.chunk_bytes) {}

    // A relation postponed with its records, after those before it.
    void operator()(support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
        decide_places();
        decide_records_(attributes, children);
    }
    void operator()(std::uint64_t place) {
        if (!places_.empty() && place - places_.front() >= batch_bytes_) decide_places();
        places_.push_back(place);
    }
    // After the last relation.
    void finish() { decide_places(); }

    // Decides every relation of `queue`. A stream's postponed relations,
    // all with their records, are decided in stretches as a mapped file's
    // are in batches: the threads of a stretch convert its relations and
    // look up their node and way members, the ordering thread takes them in
    // order (real ids, border, every core, against the ordering thread alone:
    // 0.97 of the time from .osm.gz, 0.95 from a pipe, simple).
    void decide_all(const streams::PostponedRelations& queue) {
        const std::size_t shares = std::min<std::size_t>(
            threads_, (queue.size() + RELATIONS_PER_THREAD_AT_LEAST - 1) / RELATIONS_PER_THREAD_AT_LEAST);
        // One share would convert every relation only to take it again.
        if (input_ != nullptr || shares <= 1) {
            read_postponed(*this, queue);
            finish();
            return;
        }
        std::vector<std::unique_ptr<RecordsShare>> records_shares;
        while (records_shares.size() < shares) records_shares.push_back(std::make_unique<RecordsShare>(tables_, queue));
        streams::PostponedRelations::Stretches in_order(queue);
        const auto decide = [this](support::ObjectAttributes attributes,
                                   std::span<const support::RelationChild> children) {
            decide_records_(attributes, children);
        };
        for (std::size_t from = 0; from < queue.size(); from += shares * RELATIONS_PER_SHARE) {
            const std::size_t to = std::min(queue.size(), from + shares * RELATIONS_PER_SHARE);
            const std::size_t per_share = (to - from + shares - 1) / shares;
            const auto share_from = [&](std::size_t share) { return std::min(to, from + share * per_share); };
            {
                std::vector<std::jthread> helpers;
                for (std::size_t share = 1; share < shares; ++share)
                    helpers.emplace_back(
                        [&, share] { records_shares[share]->find(share_from(share), share_from(share + 1)); });
                records_shares[0]->find(share_from(0), share_from(1));
            }
            // What a share could not convert is decided from its records.
            in_order.hand_out(decide, from, to, [&](std::size_t index) {
                const Finding& finding = records_shares[(index - from) / per_share]->finding;
                const Located& found = finding.located[(index - from) % per_share];
                if (!found.located) return true;
                const LocatedRelation relation{found.id, std::span(finding.members).subspan(found.first, found.count),
                                               found.id_first_and_only, nullptr};
                return !decide_located_(relation);
            });
        }
    }

private:
    // The input a batch reads again spans as many chunks at most, which
    // bounds the members it holds, as the chunks read ahead bound theirs.
    static constexpr std::uint64_t BATCH_CHUNKS = 8;
    // Fewer relations than this for each thread are retried by the ordering
    // thread alone.
    static constexpr std::size_t RELATIONS_PER_THREAD_AT_LEAST = 16;
    // The relations of each thread in a stretch of a stream's, which bounds
    // the members held at once.
    static constexpr std::size_t RELATIONS_PER_SHARE = std::size_t{1} << 13;

    struct Located {
        bool located = false;  // its values converted
        bool id_first_and_only = false;
        support::ElementId id = 0;
        std::size_t first = 0;  // its first member in members
        std::size_t count = 0;
    };

    // What one thread makes of the relations at its share of a batch.
    struct Finding : support::HandlerBase {
        MarkCursors<NodeMarks> marks;
        std::vector<Located> located;
        std::vector<LocatedMember> members;

        void on_relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
            Located& relation = located.back();
            relation.first = members.size();
            try {
                relation.id = locate_relation(attributes, children, [this](LocatedMember member) {
                    if (member.kind != support::ObjectKind::Relation)
                        member.mark = static_cast<std::int8_t>(marks.find_mark(member.kind, member.id));
                    members.push_back(member);
                });
            } catch (const support::FatalError&) {
                members.resize(relation.first);
                return;
            }
            relation.count = members.size() - relation.first;
            relation.id_first_and_only = id_first_and_only(attributes, true);
            relation.located = true;
        }
    };

    struct Share {
        Share(const MarkTables<NodeMarks>& tables, const support::MappedFile& input)
            : finding{{}, MarkCursors<NodeMarks>(tables), {}, {}}, tokenizer(input),
              parser(finding, tokenizer) {}

        void find(std::span<const std::uint64_t> places, const char* data) {
            finding.located.clear();
            finding.members.clear();
            const support::UnreportedFailures unreported;
            for (const std::uint64_t place : places) {
                finding.located.emplace_back();
                tokenizer.move_to(data + place);
                try {
                    parser.read_construct();
                } catch (const std::exception&) {
                    // not located: the ordering thread reads it again and
                    // meets the failure
                }
            }
        }

        Finding finding;
        reader::Tokenizer tokenizer;
        reader::Parser<Finding, reader::Grammar::Fast> parser;
    };

    // The relations of a share of each stretch, from their records.
    struct RecordsShare {
        RecordsShare(const MarkTables<NodeMarks>& tables, const streams::PostponedRelations& queue)
            : finding{{}, MarkCursors<NodeMarks>(tables), {}, {}}, stretches(queue) {}

        void find(std::size_t from, std::size_t to) {
            finding.located.clear();
            finding.members.clear();
            const support::PlacesUnknown unknown;
            const support::UnreportedFailures unreported;
            const auto locate = [this](support::ObjectAttributes attributes,
                                       std::span<const support::RelationChild> children) {
                finding.located.emplace_back();
                finding.on_relation(attributes, children);
            };
            try {
                stretches.hand_out(locate, from, to, [](std::size_t) { return true; });
            } catch (const std::exception&) {
                // the rest not located: the ordering thread reads them and
                // meets the failure
            }
            finding.located.resize(to - from);
        }

        Finding finding;
        streams::PostponedRelations::Stretches stretches;
    };

    void decide_places() {
        if (places_.empty()) return;
        const char* const data = input_->data();
        const std::size_t shares =
            std::min<std::size_t>(threads_, (places_.size() + RELATIONS_PER_THREAD_AT_LEAST - 1) / RELATIONS_PER_THREAD_AT_LEAST);
        while (shares_.size() < shares) shares_.push_back(std::make_unique<Share>(tables_, *input_));
        const std::size_t per_share = (places_.size() + shares - 1) / shares;
        const auto share_places = [&](std::size_t share) {
            const std::size_t from = std::min(places_.size(), share * per_share);
            return std::span(places_).subspan(from, std::min(per_share, places_.size() - from));
        };
        {
            std::vector<std::jthread> helpers;
            for (std::size_t share = 1; share < shares; ++share)
                helpers.emplace_back([&, share] { shares_[share]->find(share_places(share), data); });
            shares_[0]->find(share_places(0), data);
        }
        for (std::size_t share = 0; share < shares; ++share) {
            const Finding& finding = shares_[share]->finding;
            const std::span<const std::uint64_t> places = share_places(share);
            for (std::size_t i = 0; i < places.size(); ++i) {
                const Located& found = finding.located[i];
                const char* const start = data + places[i];
                if (!found.located) {
                    read_again(start);
                    continue;
                }
                const LocatedRelation relation{found.id, std::span(finding.members).subspan(found.first, found.count),
                                               found.id_first_and_only, start};
                if (!decide_located_(relation)) read_again(start);
            }
        }
        give_back_pages(data + places_.back());
        places_.clear();
    }

    void read_again(const char* start) {
        if (!read_again_) read_again_.emplace(*input_, decide_records_);
        (*read_again_)(start);
    }

    // The pages read again are given back as the retry passes them, as the
    // first reading gave them back.
    void give_back_pages(const char* before) {
        if (released_ == nullptr) released_ = input_->data() + places_.front();
        input_->release_range(released_, before);
        released_ = before;
    }

    const MarkTables<NodeMarks>& tables_;
    DecideLocated decide_located_;
    DecideRecords decide_records_;
    const support::MappedFile* input_;
    const unsigned threads_;
    const std::uint64_t batch_bytes_;
    std::vector<std::uint64_t> places_;  // of the batch, in document order
    std::vector<std::unique_ptr<Share>> shares_;
    const char* released_ = nullptr;
    std::optional<RelationRereading<DecideRecords>> read_again_;
};

}  // namespace clipping
