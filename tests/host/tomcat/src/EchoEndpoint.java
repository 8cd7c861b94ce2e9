package corvane.test;

import jakarta.websocket.OnError;
import jakarta.websocket.OnMessage;
import jakarta.websocket.server.ServerEndpoint;

/** A WebSocket endpoint, so that an upgrade request to it is one Tomcat would accept. */
@ServerEndpoint("/echo")
public class EchoEndpoint {
    @OnMessage
    public String echo(String message) {
        return message;
    }

    @OnError
    public void dropped(Throwable error) {
        // The tests leave right after the 101 without a close frame: nothing to report.
    }
}
