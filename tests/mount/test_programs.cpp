// Everyday programs on a mounted bucket, each row checked through the vrel tool (what
// the service holds), not only through the mount. The listing is trusted for a minute
// here, so every row also shows that the mount knows what it has just done itself.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "cli_runner.h"
#include "mount_harness.h"
#include "mount_shell.h"

namespace {

using vrel::clitest::RunResult;
using vrel::clitest::TempDir;
using vrel::mounttest::MountedBucket;

// Runs everyday programs inside a mounted bucket and compares their output with a table, reading
// back through the tool what reached the service. The suite shares one server and mount, set up
// before the first row and unmounted after the last, so each row works in a directory named after
// it. Program feeds the rows through sh(), which supplies the mount, the tool and a scratch
// directory. A separate test with its own bucket checks file times.
class Programs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bucket_ = std::make_unique<MountedBucket>(std::vector<std::string>{"--list-ttl", "60"}); }
    static void TearDownTestSuite() {
        // The pointer is still null if the setup threw, and then there is nothing to unmount.
        if (bucket_) {
            EXPECT_EQ(bucket_->mount.unmount(), 0) << bucket_->mount.log();
        }
        // Static storage would outlive the suite, so the mount and server are ended here, after
        // the unmount status and log have been read.
        bucket_.reset();
    }
    // Passes this test's own scratch directory instead of the bucket's, which lives as long as the
    // suite and would carry files such as $L/src from row to row.
    RunResult sh(const std::string &command) { return vrel::mounttest::shell(bucket_->server, bucket_->mount, local_, command); }
    static std::string log() { return bucket_->mount.log(); }

    static std::unique_ptr<MountedBucket> bucket_;
    TempDir local_;
};

std::unique_ptr<MountedBucket> Programs::bucket_;

struct ProgramCase {
    const char *name;
    const char *command;  // run in $M/NAME, made first; its output must be out, its status 0
    const char *out;
};

void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

const ProgramCase kPrograms[] = {
    // A logger keeps its descriptor across the rotation: its bytes follow the file.
    {"log_rotation",
     "exec 3>>app.log && echo line1 >&3 && mv app.log app.log.1 && echo fresh > app.log && echo line2 >&3 && "
     "exec 3>&- && $V get $D/app.log.1 - && $V get $D/app.log -",
     "line1\nline2\nfresh\n"},
    {"unlinked_while_open_then_a_new_file_of_the_name",
     "exec 3>f && printf 'first file' >&3 && rm f && printf second > f && printf ' more' >&3 && exec 3>&- && "
     "$V get $D/f - && echo && cat f && echo && $V ls $D/",
     "second\nsecond\nf\n"},
    {"renamed_while_open_then_written",
     "exec 3>a && printf one >&3 && mv a b && printf two >&3 && exec 3>&- && $V get $D/b - && echo && "
     "$V exists $D/a; echo $? && ls",
     "onetwo\n1\nb\n"},
    {"editor_save_through_a_swap_file",
     "printf old > a.txt && printf newer > .a.swp && mv .a.swp a.txt && cat a.txt && echo && stat -c %s a.txt && "
     "ls -A && $V get $D/a.txt - && echo && $V exists $D/.a.swp; echo $?",
     "newer\n5\na.txt\nnewer\n1\n"},
    {"rename_then_an_immediate_read",
     "seq 1 1000 > a && mv a b && tail -1 b && stat -c %s b && ls -l b | cut -c1 && $V get $D/b - | wc -c",
     "1000\n3893\n-\n3893\n"},
    {"sed_in_place", "printf 'a\\nb\\n' > f && sed -i s/b/c/ f && cat f && $V get $D/f - && ls -A", "a\nc\na\nc\nf\n"},
    {"python_os_replace",
     "python3 -c \"import os; open('t', 'w').write('replaced'); os.replace('t', 'f'); print(open('f').read())\" && "
     "$V get $D/f - && echo && ls -A",
     "replaced\nreplaced\nf\n"},
    {"python_renames_a_directory",
     "mkdir -p d1/sub && echo x > d1/sub/f && echo y > d1/g && python3 -c \"import os; os.rename('d1', 'd2')\" && "
     "ls -R . | grep -v '^$' && $V ls -R $D/ && cat d2/sub/f",
     ".:\nd2\n./d2:\ng\nsub\n./d2/sub:\nf\n$D/\n$D/d2/\n$D/d2/g\n$D/d2/sub/\n$D/d2/sub/f\nx\n"},
    {"rsync_twice_the_second_sends_nothing",
     "mkdir -p $L/src/d && echo a > $L/src/a && seq 1 3000 > $L/src/d/b && rsync -r $L/src/ ./ && "
     "rsync -r --size-only --out-format=sent:%n $L/src/ ./ && diff -r $L/src . && $V get $D/d/b - | tail -1",
     "3000\n"},
    // A program built here runs (its mode is kept), and make tells by the kept times
    // what is up to date.
    {"make_builds_runs_and_rebuilds_after_touch",
     "printf 'int main(void) { return 3; }\\n' > f.c && printf 'prog: f.c\\n\\tcc -o prog f.c\\n' > Makefile && "
     "make -s && ./prog; echo $?; make -q; echo $?; touch f.c && make -q; echo $?; make -s && ./prog; echo $?",
     "3\n0\n1\n3\n"},
    {"rsync_archive_twice_the_second_sends_nothing",
     "mkdir -p $L/src/d && echo a > $L/src/a && seq 1 3000 > $L/src/d/b && chmod 750 $L/src/a && chmod 640 $L/src/d/b && "
     "touch -d @1000000000 $L/src/d/b && rsync -a $L/src/ ./ && rsync -a --out-format=sent:%n $L/src/ ./ | grep -v /$; "
     "stat -c '%n %a' a d/b && stat -c %Y d/b && test $(stat -c %.9Y a) = $(stat -c %.9Y $L/src/a) && echo same",
     "a 750\nd/b 640\n1000000000\nsame\n"},
    {"touch_stores_an_empty_file", "touch new && stat -c %s new && $V stat $D/new | grep -e '^length' -e method",
     "0\nmethod: stored\nlength: 0\n"},
    {"truncate_to_zero_and_a_redirect_empty_the_file",
     "printf data > a && printf data > b && truncate -s 0 a && : > b && cat a b && stat -c %s a b && "
     "$V get $D/a - | wc -c && $V get $D/b - | wc -c",
     "0\n0\n0\n0\n"},
    {"tar_x_with_empty_files",
     "mkdir -p $L/t/pkg/sub && : > $L/t/pkg/__init__.py && : > $L/t/pkg/sub/__init__.py && echo 'x = 1' > $L/t/pkg/m.py && "
     "tar cf $L/a.tar -C $L/t pkg && tar xf $L/a.tar && diff -r $L/t/pkg pkg && $V ls -R $D/ && $V get $D/pkg/m.py -",
     "$D/\n$D/pkg/\n$D/pkg/__init__.py\n$D/pkg/m.py\n$D/pkg/sub/\n$D/pkg/sub/__init__.py\nx = 1\n"},
    {"git_init_add_commit_and_fsck",
     "git init -q r && cd r && echo hello > a && git add a && git -c user.name=t -c user.email=t@e commit -qm first && "
     "git fsck --strict 2>&1 && git log --format=%s && $V get $D/r/.git/HEAD -",
     "first\nref: refs/heads/master\n"},
    {"symbolic_links_and_fifos_are_refused",
     "echo x > f; ln -s f l 2>&1 | grep -c 'Operation not permitted'; mkfifo p 2>&1 | grep -c 'Operation not permitted'; "
     "ln f h 2>&1 | grep -c 'Operation not permitted'; ls",
     "1\n1\n1\nf\n"},
};

class Program : public Programs, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(Program, Holds) {
    const ProgramCase &c = GetParam();
    const std::string dir = c.name;
    // After the cd, relative names go through the mount, while $D/name is the key the tool asks
    // the service for. If mkdir or cd fails, the && chain keeps the row's first commands from
    // running in the wrong directory.
    RunResult r = sh("mkdir $M/" + dir + " && cd $M/" + dir + " && D=" + dir + " && " + c.command);
    std::string out = c.out;
    // No shell expands the expected text, so $D is replaced here: in python_renames_a_directory,
    // "$D/d2/" becomes "python_renames_a_directory/d2/". The search resumes at the same position,
    // which ends because no row name contains "$D".
    for (size_t at = out.find("$D"); at != std::string::npos; at = out.find("$D", at)) out.replace(at, 2, dir);
    EXPECT_EQ(r.out, out) << r.err << log();
    EXPECT_EQ(r.status, 0) << r.err << log();
}

INSTANTIATE_TEST_SUITE_P(Everyday, Program, ::testing::ValuesIn(kPrograms),
                         [](const auto &info) { return std::string(info.param.name); });

// A file stored without a time of its own (here from a pipe, which has none)
// shows the service's: one stored after the mount started a later time than the
// mount's start, and find -newer tells files apart by them.
TEST(ProgramTimes, LsAndFindSeeTheServiceTimes) {
    MountedBucket bucket({"--list-ttl", "0"});
    RunResult r = bucket.sh(
        "echo x | $V put - old && touch $L/ref && sleep 2 && echo x | $V put - new && "
        "find $M -newer $L/ref -type f | sed \"s|$M/||\" && "
        "test $(stat -c %Y $M/new) -gt $(stat -c %Y $L/ref) && test $(stat -c %Y $M/old) -le $(stat -c %Y $L/ref) && echo dated");
    EXPECT_EQ(r.out, "new\ndated\n") << r.err << bucket.mount.log();
    EXPECT_EQ(bucket.mount.unmount(), 0) << bucket.mount.log();
}

}  // namespace
